// What the skin's drawing shares: the window's size, the faces, a fixed-seed generator, the paint
// helpers (blur, halo, the emblem) and one function per image, each drawn from code alone.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSize>
#include <QString>
#include <cstdint>

namespace orvex::skin {

inline constexpr int kW = 1357;
inline constexpr int kH = 719;
inline constexpr const char* kHei = "WenQuanYi Micro Hei";
inline constexpr const char* kSerif = "DejaVu Serif";

// A fixed-seed generator whose sequence does not depend on the standard library's distributions.
class Rng {
public:
    explicit Rng(std::uint32_t seed) : m_state(seed) {}
    double Next() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return (m_state & 0xFFFFFF) / double(0x1000000);
    }
    double Range(double a, double b) { return a + (b - a) * Next(); }

private:
    std::uint32_t m_state;
};

enum class Face { Normal, Hover, Pressed };

struct Palette {
    QColor skyTop, skyMid, skyLow, horizon;
    QColor glow;
    QColor far, mid, near;
    QColor light;  // the sun or the moon
    bool night;
};

// Paint helpers (paint.cpp).
QImage Blank(int w, int h);
void Blur(QImage& image, int radius);
QImage Halo(int w, int h, const QPainterPath& shape, const QColor& colour, int radius, QPointF offset);
QPainterPath ShieldPath(const QRectF& r);
void DrawEmblem(QPainter& p, const QRectF& r);
QFont Hei(int pixels, bool bold = true);

// The window (window.cpp): its background by day and by night, the agreement panel, the icon.
Palette Dusk();
Palette Night();
QImage DrawBackground(const Palette& pal, std::uint32_t seed);
QImage DrawPanel();
QImage DrawIcon();

// Buttons (buttons.cpp).
QImage DrawBigButton(QSize size, const QString& caption, QColor top, QColor bottom, Face face, int captionPx);
QImage DrawClose(Face face);
QImage DrawMinimise(Face face);
QImage DrawFolderButton(Face face);
QImage DrawCheck(bool checked);
QImage DrawLink();

// Progress bar fills (bars.cpp).
QImage DrawBar(int height, QColor top, QColor mid, QColor bottom);

// The busy animation (animation.cpp); false when it cannot be written or does not read back.
bool WriteBusyGif(const QString& path);

}  // namespace orvex::skin
