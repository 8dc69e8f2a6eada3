// Draws every image of the installer's skin and writes them into the folder given on the command
// line: the window background and its companion, the buttons with their hover and pressed faces,
// the check box, the bar fills, the agreement panel, the busy animation and the icon. Everything
// is painted from code with a fixed random seed, so a run gives the same pixels for the same fonts.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tools/skin-gen/gif_writer.h"

namespace {

constexpr int kW = 1357;
constexpr int kH = 719;
const char* const kHei = "WenQuanYi Micro Hei";
const char* const kSerif = "DejaVu Serif";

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

QImage Blank(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Three box passes approximate a Gaussian of about the given radius; works on premultiplied pixels.
void Blur(QImage& image, int radius) {
    if (radius < 1) {
        return;
    }
    const int w = image.width();
    const int h = image.height();
    std::vector<int> acc(static_cast<std::size_t>(std::max(w, h)) * 4);
    for (int pass = 0; pass < 3; ++pass) {
        for (int dir = 0; dir < 2; ++dir) {
            const int lines = dir == 0 ? h : w;
            const int len = dir == 0 ? w : h;
            std::vector<QRgb> line(static_cast<std::size_t>(len));
            for (int l = 0; l < lines; ++l) {
                auto px = [&](int i) -> QRgb& {
                    return dir == 0 ? reinterpret_cast<QRgb*>(image.scanLine(l))[i]
                                    : reinterpret_cast<QRgb*>(image.scanLine(i))[l];
                };
                for (int i = 0; i < len; ++i) {
                    line[static_cast<std::size_t>(i)] = px(i);
                }
                int sa = 0, sr = 0, sg = 0, sb = 0;
                auto add = [&](int i, int sign) {
                    if (i < 0 || i >= len) {
                        return;
                    }
                    const QRgb c = line[static_cast<std::size_t>(i)];
                    sa += sign * qAlpha(c);
                    sr += sign * qRed(c);
                    sg += sign * qGreen(c);
                    sb += sign * qBlue(c);
                };
                for (int i = -radius; i <= radius; ++i) {
                    add(i, 1);
                }
                const int n = 2 * radius + 1;
                for (int i = 0; i < len; ++i) {
                    px(i) = qRgba(sr / n, sg / n, sb / n, sa / n);
                    add(i - radius, -1);
                    add(i + radius + 1, 1);
                }
            }
        }
    }
}

// A soft shadow or glow of a shape: the shape filled with `colour`, blurred, drawn under the art.
QImage Halo(int w, int h, const QPainterPath& shape, const QColor& colour, int radius, QPointF offset) {
    QImage layer = Blank(w, h);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(offset);
        p.fillPath(shape, colour);
    }
    Blur(layer, radius);
    return layer;
}

QPainterPath ShieldPath(const QRectF& r) {
    QPainterPath path;
    const double w = r.width();
    const double h = r.height();
    path.moveTo(r.left(), r.top() + h * 0.08);
    path.quadTo(r.left() + w * 0.25, r.top() + h * 0.02, r.center().x(), r.top());
    path.quadTo(r.right() - w * 0.25, r.top() + h * 0.02, r.right(), r.top() + h * 0.08);
    path.cubicTo(r.right(), r.top() + h * 0.55, r.right() - w * 0.2, r.top() + h * 0.8, r.center().x(),
                 r.bottom());
    path.cubicTo(r.left() + w * 0.2, r.top() + h * 0.8, r.left(), r.top() + h * 0.55, r.left(),
                 r.top() + h * 0.08);
    path.closeSubpath();
    return path;
}

// The game's emblem: a crimson shield with a gold tower and a star.
void DrawEmblem(QPainter& p, const QRectF& r) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shield = ShieldPath(r);
    QLinearGradient fill(r.topLeft(), r.bottomLeft());
    fill.setColorAt(0, QColor(150, 28, 36));
    fill.setColorAt(1, QColor(58, 8, 18));
    p.fillPath(shield, fill);
    QLinearGradient gold(r.topLeft(), r.bottomRight());
    gold.setColorAt(0, QColor(255, 232, 160));
    gold.setColorAt(0.5, QColor(214, 160, 70));
    gold.setColorAt(1, QColor(150, 96, 34));
    p.setPen(QPen(QBrush(gold), std::max(1.5, r.width() * 0.06)));
    p.drawPath(shield);
    const double u = r.width() / 10.0;
    const double cx = r.center().x();
    const double base = r.top() + r.height() * 0.78;
    QPainterPath tower;
    tower.moveTo(cx - 2.2 * u, base);
    tower.lineTo(cx - 1.6 * u, base - 3.6 * u);
    tower.lineTo(cx - 2.3 * u, base - 3.6 * u);
    tower.lineTo(cx - 2.3 * u, base - 5.0 * u);
    tower.lineTo(cx - 1.5 * u, base - 5.0 * u);
    tower.lineTo(cx - 1.5 * u, base - 4.4 * u);
    tower.lineTo(cx - 0.4 * u, base - 4.4 * u);
    tower.lineTo(cx - 0.4 * u, base - 5.0 * u);
    tower.lineTo(cx + 0.4 * u, base - 5.0 * u);
    tower.lineTo(cx + 0.4 * u, base - 4.4 * u);
    tower.lineTo(cx + 1.5 * u, base - 4.4 * u);
    tower.lineTo(cx + 1.5 * u, base - 5.0 * u);
    tower.lineTo(cx + 2.3 * u, base - 5.0 * u);
    tower.lineTo(cx + 2.3 * u, base - 3.6 * u);
    tower.lineTo(cx + 1.6 * u, base - 3.6 * u);
    tower.lineTo(cx + 2.2 * u, base);
    tower.closeSubpath();
    QPainterPath door;
    door.addRoundedRect(QRectF(cx - 0.6 * u, base - 1.6 * u, 1.2 * u, 1.6 * u), 0.6 * u, 0.6 * u);
    p.fillPath(tower.subtracted(door), QBrush(gold));
    QPainterPath star;
    for (int i = 0; i < 10; ++i) {
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double rad = (i % 2 == 0 ? 1.0 : 0.42) * u;
        const QPointF pt(cx + std::cos(a) * rad, r.top() + r.height() * 0.22 + std::sin(a) * rad);
        i == 0 ? star.moveTo(pt) : star.lineTo(pt);
    }
    star.closeSubpath();
    p.fillPath(star, QColor(255, 236, 180));
    p.restore();
}

struct Palette {
    QColor skyTop, skyMid, skyLow, horizon;
    QColor glow;
    QColor far, mid, near;
    QColor light;  // the sun or the moon
    bool night;
};

Palette Dusk() {
    return {QColor(16, 14, 42),    QColor(62, 36, 92),
            QColor(176, 82, 84),   QColor(246, 160, 92),
            QColor(255, 196, 120), QColor(128, 74, 116),
            QColor(76, 42, 82),    QColor(36, 22, 46),
            QColor(255, 234, 180), false};
}

Palette Night() {
    return {QColor(6, 10, 30),     QColor(18, 32, 74),
            QColor(40, 66, 120),   QColor(92, 120, 170),
            QColor(170, 200, 255), QColor(52, 66, 110),
            QColor(30, 38, 72),    QColor(14, 18, 38),
            QColor(236, 242, 255), true};
}

// A ridge line by midpoint displacement: heights for x = 0, step, 2*step, ...
std::vector<double> Ridge(Rng& rng, int points, double base, double amplitude, double roughness) {
    std::vector<double> y(static_cast<std::size_t>(points), base);
    y.front() = base + rng.Range(-amplitude, amplitude) * 0.5;
    y.back() = base + rng.Range(-amplitude, amplitude) * 0.5;
    double spread = amplitude;
    for (int step = points - 1; step > 1; step /= 2) {
        for (int i = step / 2; i < points - 1; i += step) {
            const int a = i - step / 2;
            const int b = std::min(points - 1, i + step / 2);
            y[static_cast<std::size_t>(i)] =
                (y[static_cast<std::size_t>(a)] + y[static_cast<std::size_t>(b)]) / 2 +
                rng.Range(-spread, spread);
        }
        spread *= roughness;
    }
    return y;
}

void DrawMountain(QPainter& p, Rng& rng, double base, double amplitude, const QColor& top,
                  const QColor& bottom, const QColor& rim) {
    const int points = 257;
    const std::vector<double> ridge = Ridge(rng, points, base, amplitude, 0.55);
    QPainterPath path;
    path.moveTo(0, kH);
    for (int i = 0; i < points; ++i) {
        path.lineTo(i * double(kW) / (points - 1), ridge[static_cast<std::size_t>(i)]);
    }
    path.lineTo(kW, kH);
    path.closeSubpath();
    QLinearGradient fill(0, base - amplitude, 0, base + 160);
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.fillPath(path, fill);
    // Light catches the crest.
    QPainterPath crest;
    for (int i = 0; i < points; ++i) {
        const QPointF pt(i * double(kW) / (points - 1), ridge[static_cast<std::size_t>(i)]);
        i == 0 ? crest.moveTo(pt) : crest.lineTo(pt);
    }
    p.strokePath(crest, QPen(rim, 1.4));
}

void DrawCastle(QPainter& p, const Palette& pal) {
    const QColor stone(20, 13, 28);
    QPainterPath crag;
    crag.moveTo(90, kH);
    crag.cubicTo(150, 520, 190, 380, 250, 330);
    crag.lineTo(300, 318);
    crag.lineTo(420, 322);
    crag.cubicTo(470, 340, 520, 420, 600, kH);
    crag.closeSubpath();
    QPainterPath castle = crag;
    auto tower = [&](double x, double w, double top, double roof) {
        QPainterPath t;
        t.addRect(QRectF(x, top, w, 340 - top));
        castle = castle.united(t);
        QPainterPath cone;
        cone.moveTo(x - 4, top);
        cone.lineTo(x + w / 2, top - roof);
        cone.lineTo(x + w + 4, top);
        cone.closeSubpath();
        castle = castle.united(cone);
    };
    // Curtain wall with battlements.
    QPainterPath wall;
    wall.addRect(QRectF(262, 262, 170, 70));
    for (double x = 262; x < 432; x += 12) {
        wall.addRect(QRectF(x, 255, 7, 8));
    }
    castle = castle.united(wall);
    tower(250, 26, 230, 44);
    tower(300, 30, 196, 58);
    tower(334, 40, 150, 84);  // the keep
    tower(382, 28, 206, 52);
    tower(420, 24, 240, 38);
    p.fillPath(castle, stone);
    // Rim light from the west-facing sun on the right-hand edges.
    p.save();
    p.setClipPath(castle);
    QLinearGradient rim(300, 0, 470, 0);
    rim.setColorAt(0, QColor(0, 0, 0, 0));
    rim.setColorAt(1, QColor(pal.horizon.red(), pal.horizon.green(), pal.horizon.blue(), 60));
    p.fillRect(QRectF(240, 100, 240, 260), rim);
    p.restore();
    // Flags and lit windows.
    p.setPen(QPen(QColor(40, 28, 50), 1.5));
    p.drawLine(QPointF(354, 66), QPointF(354, 50));
    QPainterPath flag;
    flag.moveTo(355, 50);
    flag.cubicTo(364, 46, 368, 56, 378, 52);
    flag.lineTo(374, 58);
    flag.cubicTo(366, 62, 362, 54, 355, 58);
    flag.closeSubpath();
    p.fillPath(flag, QColor(176, 30, 40));
    const QColor lit = pal.night ? QColor(255, 210, 120) : QColor(255, 196, 96);
    const QRectF windows[] = {{350, 176, 5, 9}, {350, 200, 5, 9}, {312, 222, 4, 8},
                              {391, 228, 4, 8}, {259, 250, 4, 7}, {428, 262, 4, 7},
                              {286, 290, 5, 8}, {376, 296, 5, 8}, {336, 300, 6, 10}};
    for (const QRectF& w : windows) {
        QRadialGradient g(w.center(), 9);
        g.setColorAt(0, QColor(lit.red(), lit.green(), lit.blue(), 110));
        g.setColorAt(1, QColor(lit.red(), lit.green(), lit.blue(), 0));
        p.fillRect(w.adjusted(-9, -9, 9, 9), g);
        p.fillRect(w, lit);
    }
}

QImage DrawBackground(const Palette& pal, std::uint32_t seed) {
    QImage image = Blank(kW, kH);
    const QRectF panel(8, 4, kW - 16, kH - 12);
    QPainterPath shape;
    shape.addRoundedRect(panel, 14, 14);
    QPainter out(&image);
    out.setRenderHint(QPainter::Antialiasing);
    // Soft shadow all round, heavier below.
    out.drawImage(0, 0, Halo(kW, kH, shape, QColor(0, 0, 0, 190), 4, QPointF(0, 3)));

    QImage art = Blank(kW, kH);
    {
        Rng rng(seed);
        QPainter p(&art);
        p.setRenderHint(QPainter::Antialiasing);
        p.setClipPath(shape);
        QLinearGradient sky(0, 4, 0, 400);
        sky.setColorAt(0, pal.skyTop);
        sky.setColorAt(0.45, pal.skyMid);
        sky.setColorAt(0.78, pal.skyLow);
        sky.setColorAt(1, pal.horizon);
        p.fillRect(panel, sky);
        // Stars, thinning towards the horizon.
        for (int i = 0; i < 220; ++i) {
            const double x = rng.Range(10, kW - 10);
            const double y = rng.Range(8, 260);
            const int a = static_cast<int>((1.0 - y / 280.0) * rng.Range(60, pal.night ? 255 : 170));
            const double r = rng.Next() < 0.08 ? 1.4 : 0.7;
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 246, 230, std::max(0, a)));
            p.drawEllipse(QPointF(x, y), r, r);
        }
        // The light and its glow.
        const QPointF sun(pal.night ? 1080 : 940, pal.night ? 130 : 300);
        QRadialGradient glow(sun, 420);
        glow.setColorAt(0, QColor(pal.glow.red(), pal.glow.green(), pal.glow.blue(), 190));
        glow.setColorAt(0.25, QColor(pal.glow.red(), pal.glow.green(), pal.glow.blue(), 80));
        glow.setColorAt(1, QColor(pal.glow.red(), pal.glow.green(), pal.glow.blue(), 0));
        p.fillRect(panel, glow);
        QPainterPath disc;
        disc.addEllipse(sun, 30, 30);
        if (pal.night) {
            // A crescent: the disc less an offset disc, so the glow shows in the dark part.
            QPainterPath shade;
            shade.addEllipse(sun + QPointF(12, -8), 27, 27);
            disc = disc.subtracted(shade);
        }
        p.fillPath(disc, pal.light);
        // Long thin clouds lit from below.
        for (int i = 0; i < 9; ++i) {
            const QPointF c(rng.Range(80, kW - 80), rng.Range(120, 260));
            const double w = rng.Range(140, 320);
            QRadialGradient cloud(c, w / 2);
            cloud.setColorAt(0, QColor(pal.glow.red(), pal.glow.green() - 40, pal.glow.blue(), 60));
            cloud.setColorAt(1, QColor(pal.glow.red(), pal.glow.green() - 40, pal.glow.blue(), 0));
            p.save();
            p.translate(c);
            p.scale(1.0, 0.12);
            p.translate(-c);
            p.fillRect(QRectF(c.x() - w / 2, c.y() - w / 2, w, w), cloud);
            p.restore();
        }
        DrawMountain(p, rng, 300, 110, pal.far.lighter(115), pal.far, QColor(255, 220, 200, 40));
        // Haze between the ranges.
        QLinearGradient haze(0, 280, 0, 380);
        haze.setColorAt(0, QColor(pal.horizon.red(), pal.horizon.green(), pal.horizon.blue(), 0));
        haze.setColorAt(1, QColor(pal.horizon.red(), pal.horizon.green(), pal.horizon.blue(), 70));
        p.fillRect(QRectF(0, 280, kW, 100), haze);
        DrawMountain(p, rng, 345, 80, pal.mid.lighter(110), pal.mid, QColor(255, 200, 170, 50));
        DrawMountain(p, rng, 390, 50, pal.near.lighter(120), pal.near, QColor(255, 190, 150, 40));
        DrawCastle(p, pal);

        // The lower part turns into a dark plate for the controls.
        QLinearGradient plate(0, 320, 0, kH);
        plate.setColorAt(0, QColor(10, 8, 16, 0));
        plate.setColorAt(0.12, QColor(10, 8, 16, 190));
        plate.setColorAt(0.3, QColor(10, 8, 16, 235));
        plate.setColorAt(1, QColor(8, 6, 12, 250));
        p.fillRect(QRectF(0, 320, kW, kH - 320), plate);
        // A warm glow behind the big button.
        QRadialGradient stage(QPointF(781, 442), 300);
        stage.setColorAt(0, QColor(pal.glow.red(), pal.glow.green() - 60, pal.glow.blue() - 40, 46));
        stage.setColorAt(1, QColor(0, 0, 0, 0));
        p.fillRect(QRectF(400, 330, 760, 300), stage);

        // Progress track: a recessed groove the bars fill.
        const QRectF frame(298.5, 352.5, 1005, 25);
        p.setPen(QPen(QColor(214, 168, 92, 110), 1));
        p.setBrush(QColor(4, 3, 8, 150));
        p.drawRoundedRect(frame, 4, 4);
        p.setPen(Qt::NoPen);
        QLinearGradient groove(0, 357, 0, 369);
        groove.setColorAt(0, QColor(6, 5, 10));
        groove.setColorAt(1, QColor(34, 28, 42));
        p.fillRect(QRectF(303, 357, 996, 12), groove);
        p.fillRect(QRectF(303, 370, 996, 3), QColor(22, 32, 40));
        // Gold rules with fading ends.
        auto rule = [&](double y, double x0, double x1, int alpha) {
            QLinearGradient g(x0, 0, x1, 0);
            g.setColorAt(0, QColor(214, 168, 92, 0));
            g.setColorAt(0.5, QColor(214, 168, 92, alpha));
            g.setColorAt(1, QColor(214, 168, 92, 0));
            p.fillRect(QRectF(x0, y, x1 - x0, 1), g);
        };
        rule(556, 380, 1180, 70);
        rule(690, 120, 1240, 90);
        // The install-folder box sits in a slot.
        p.setPen(QPen(QColor(214, 168, 92, 130), 1));
        p.setBrush(QColor(4, 3, 8, 170));
        p.drawRoundedRect(QRectF(582.5, 586.5, 406, 33), 4, 4);

        // Title strip with the emblem and the game's name.
        QLinearGradient strip(0, 4, 0, 70);
        strip.setColorAt(0, QColor(6, 4, 10, 170));
        strip.setColorAt(1, QColor(6, 4, 10, 0));
        p.fillRect(QRectF(0, 4, kW, 66), strip);
        QImage emblem = Blank(kW, 90);
        {
            QPainter e(&emblem);
            DrawEmblem(e, QRectF(26, 12, 38, 46));
        }
        p.drawImage(
            0, 0,
            Halo(kW, 90, ShieldPath(QRectF(26, 12, 38, 46)), QColor(255, 170, 80, 120), 4, QPointF(0, 0)));
        p.drawImage(0, 0, emblem);
        QFont title(kSerif);
        title.setPixelSize(30);
        title.setBold(true);
        title.setLetterSpacing(QFont::AbsoluteSpacing, 5);
        QPainterPath name;
        name.addText(QPointF(76, 46), title, QStringLiteral("ALDMOOR"));
        p.drawImage(0, 0, Halo(kW, kH, name, QColor(255, 150, 60, 150), 3, QPointF(0, 0)));
        QLinearGradient gold(0, 20, 0, 48);
        gold.setColorAt(0, QColor(255, 240, 190));
        gold.setColorAt(0.55, QColor(236, 184, 96));
        gold.setColorAt(1, QColor(168, 108, 40));
        p.fillPath(name, gold);
        QFont sub(kHei);
        sub.setPixelSize(13);
        sub.setLetterSpacing(QFont::AbsoluteSpacing, 3);
        p.setPen(QColor(236, 214, 170, 210));
        p.setFont(sub);
        p.drawText(QPointF(80, 64), QStringLiteral("安装程序"));
        // The health notice every game in the market carries.
        QFont small(kHei);
        small.setPixelSize(12);
        p.setFont(small);
        p.setPen(QColor(200, 186, 160, 130));
        p.drawText(QRectF(0, 694, kW, 16), Qt::AlignCenter,
                   QStringLiteral("抵制不良游戏，拒绝盗版游戏。注意自我保护，谨防受骗上当。"
                                  "适度游戏益脑，沉迷游戏伤身。合理安排时间，享受健康生活。"));
        // Vignette.
        QRadialGradient vignette(QPointF(kW / 2.0, kH / 2.0), kW * 0.62);
        vignette.setColorAt(0.6, QColor(0, 0, 0, 0));
        vignette.setColorAt(1, QColor(0, 0, 0, 110));
        p.fillRect(panel, vignette);
    }
    out.drawImage(0, 0, art);
    // Edge: a dark outline and a thin gold line just inside it.
    out.setBrush(Qt::NoBrush);
    out.setPen(QPen(QColor(2, 2, 4, 220), 1.5));
    out.drawPath(shape);
    QPainterPath inner;
    inner.addRoundedRect(panel.adjusted(2, 2, -2, -2), 12, 12);
    QLinearGradient edge(0, 0, 0, kH);
    edge.setColorAt(0, QColor(255, 222, 150, 200));
    edge.setColorAt(0.5, QColor(190, 140, 70, 120));
    edge.setColorAt(1, QColor(150, 100, 50, 170));
    out.setPen(QPen(QBrush(edge), 1.2));
    out.drawPath(inner);
    return image;
}

enum class Face { Normal, Hover, Pressed };

QFont Hei(int pixels, bool bold = true) {
    QFont font(kHei);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// A large bevelled button with a gold rim and a caption; hover glows, pressed sinks.
QImage DrawBigButton(QSize size, const QString& caption, QColor top, QColor bottom, Face face,
                     int captionPx) {
    const int w = size.width();
    const int h = size.height();
    QImage image = Blank(w, h);
    const double sink = face == Face::Pressed ? 1.5 : 0;
    const QRectF body = QRectF(6, 6, w - 12, h - 13).translated(0, sink);
    QPainterPath shape;
    shape.addRoundedRect(body, 12, 12);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (face == Face::Hover) {
        p.drawImage(0, 0, Halo(w, h, shape, QColor(255, 190, 90, 190), 3, QPointF(0, 0)));
    } else {
        p.drawImage(0, 0, Halo(w, h, shape, QColor(0, 0, 0, 170), 2, QPointF(0, 2)));
    }
    if (face == Face::Hover) {
        top = top.lighter(122);
        bottom = bottom.lighter(118);
    } else if (face == Face::Pressed) {
        top = top.darker(125);
        bottom = bottom.darker(115);
    }
    QLinearGradient fill(body.topLeft(), body.bottomLeft());
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.fillPath(shape, fill);
    // Gloss on the upper half.
    p.save();
    p.setClipPath(shape);
    QLinearGradient gloss(body.topLeft(), QPointF(body.left(), body.center().y()));
    gloss.setColorAt(0, QColor(255, 255, 255, face == Face::Pressed ? 30 : 80));
    gloss.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(QRectF(body.left(), body.top(), body.width(), body.height() / 2), gloss);
    QRadialGradient shine(QPointF(body.center().x(), body.bottom() + 6), body.width() * 0.45);
    shine.setColorAt(0, QColor(255, 230, 170, face == Face::Hover ? 120 : 70));
    shine.setColorAt(1, QColor(255, 230, 170, 0));
    p.fillRect(body, shine);
    p.restore();
    QLinearGradient rim(body.topLeft(), body.bottomLeft());
    rim.setColorAt(0, QColor(255, 236, 176));
    rim.setColorAt(0.5, QColor(206, 150, 66));
    rim.setColorAt(1, QColor(126, 80, 30));
    p.setPen(QPen(QBrush(rim), 2));
    p.drawPath(shape);
    QPainterPath inner;
    inner.addRoundedRect(body.adjusted(3, 3, -3, -3), 9, 9);
    p.setPen(QPen(QColor(255, 240, 210, 60), 1));
    p.drawPath(inner);
    // The caption, with a dark drop and a light face.
    const QFont font = Hei(captionPx);
    QFont spaced = font;
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, captionPx / 6.0);
    QPainterPath text;
    const QFontMetricsF metrics(spaced);
    const double tw = metrics.horizontalAdvance(caption) - captionPx / 6.0;
    const QPointF at(body.center().x() - tw / 2,
                     body.center().y() + (metrics.ascent() - metrics.descent()) / 2);
    text.addText(at, spaced, caption);
    p.fillPath(text.translated(0, 2), QColor(40, 14, 6, 170));
    QLinearGradient ink(0, at.y() - metrics.ascent(), 0, at.y());
    ink.setColorAt(0, QColor(255, 252, 240));
    ink.setColorAt(1, QColor(255, 226, 170));
    p.fillPath(text, ink);
    return image;
}

QImage DrawClose(Face face) {
    QImage image = Blank(30, 24);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (face != Face::Normal) {
        p.setPen(Qt::NoPen);
        p.setBrush(face == Face::Hover ? QColor(206, 52, 40, 230) : QColor(140, 30, 24, 240));
        p.drawRoundedRect(QRectF(1, 1, 28, 22), 4, 4);
    }
    p.setPen(QPen(face == Face::Normal ? QColor(236, 212, 164) : QColor(255, 246, 236), 2.0, Qt::SolidLine,
                  Qt::RoundCap));
    const double s = face == Face::Pressed ? 0.5 : 0;
    p.drawLine(QPointF(10 + s, 7 + s), QPointF(20 + s, 17 + s));
    p.drawLine(QPointF(20 + s, 7 + s), QPointF(10 + s, 17 + s));
    return image;
}

QImage DrawMinimise(Face face) {
    QImage image = Blank(16, 24);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (face != Face::Normal) {
        p.setPen(Qt::NoPen);
        p.setBrush(face == Face::Hover ? QColor(214, 168, 92, 150) : QColor(120, 90, 50, 200));
        p.drawRoundedRect(QRectF(0.5, 1, 15, 22), 3, 3);
    }
    p.setPen(QPen(face == Face::Normal ? QColor(236, 212, 164) : QColor(255, 246, 236), 2.0, Qt::SolidLine,
                  Qt::RoundCap));
    const double s = face == Face::Pressed ? 0.5 : 0;
    p.drawLine(QPointF(3.5, 13 + s), QPointF(12.5, 13 + s));
    return image;
}

QImage DrawFolderButton(Face face) {
    QImage image = Blank(64, 64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double sink = face == Face::Pressed ? 1 : 0;
    const QPointF c(32, 32 + sink);
    QPainterPath disc;
    disc.addEllipse(c, 24, 24);
    if (face == Face::Hover) {
        p.drawImage(0, 0, Halo(64, 64, disc, QColor(255, 190, 90, 200), 3, QPointF(0, 0)));
    } else {
        p.drawImage(0, 0, Halo(64, 64, disc, QColor(0, 0, 0, 170), 2, QPointF(0, 2)));
    }
    QRadialGradient fill(c + QPointF(0, -10), 34);
    const int lift = face == Face::Hover ? 30 : face == Face::Pressed ? -20 : 0;
    fill.setColorAt(0, QColor(110 + lift, 72 + lift, 40 + lift / 2));
    fill.setColorAt(1, QColor(40, 24, 16));
    p.fillPath(disc, fill);
    QLinearGradient rim(c - QPointF(0, 24), c + QPointF(0, 24));
    rim.setColorAt(0, QColor(255, 236, 176));
    rim.setColorAt(1, QColor(126, 80, 30));
    p.setPen(QPen(QBrush(rim), 2));
    p.drawPath(disc);
    // A folder.
    QPainterPath folder;
    const double x = c.x() - 12;
    const double y = c.y() - 8;
    folder.moveTo(x, y + 2);
    folder.lineTo(x + 8, y + 2);
    folder.lineTo(x + 10, y + 5);
    folder.lineTo(x + 24, y + 5);
    folder.lineTo(x + 24, y + 18);
    folder.lineTo(x, y + 18);
    folder.closeSubpath();
    p.fillPath(folder, QColor(255, 226, 160));
    QPainterPath flap;
    flap.moveTo(x + 1, y + 9);
    flap.lineTo(x + 26, y + 9);
    flap.lineTo(x + 23, y + 18);
    flap.lineTo(x, y + 18);
    flap.closeSubpath();
    p.fillPath(flap, QColor(236, 184, 96));
    return image;
}

QImage DrawCheck(bool checked) {
    QImage image = Blank(39, 31);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(10.5, 6.5, 18, 18);
    p.setPen(QPen(QColor(214, 168, 92), 1.5));
    p.setBrush(QColor(14, 10, 20, 230));
    p.drawRoundedRect(box, 3, 3);
    if (checked) {
        QPainterPath tick;
        tick.moveTo(13.5, 15);
        tick.lineTo(18.5, 20.5);
        tick.lineTo(30, 5);
        QPainterPathStroker stroker;
        stroker.setWidth(3.2);
        stroker.setCapStyle(Qt::RoundCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        const QPainterPath outline = stroker.createStroke(tick);
        p.drawImage(0, 0, Halo(39, 31, outline, QColor(255, 180, 60, 170), 2, QPointF(0, 0)));
        p.fillPath(outline, QColor(255, 214, 120));
    }
    return image;
}

QImage DrawLink() {
    QImage image = Blank(53, 29);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QFont font = Hei(12, false);
    p.setFont(font);
    p.setPen(QColor(255, 200, 110));
    const QString text = QStringLiteral("用户协议");
    const QFontMetricsF m(font);
    const double tw = m.horizontalAdvance(text);
    const double x = (53 - tw) / 2;
    p.drawText(QPointF(x, 18), text);
    p.fillRect(QRectF(x, 21, tw, 1), QColor(255, 200, 110, 200));
    return image;
}

QImage DrawBar(int height, QColor top, QColor mid, QColor bottom) {
    QImage image(966, height, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    QLinearGradient fill(0, 0, 0, height);
    fill.setColorAt(0, top);
    fill.setColorAt(0.45, mid);
    fill.setColorAt(1, bottom);
    p.fillRect(image.rect(), fill);
    if (height > 4) {
        // Slanted bands and a top highlight.
        p.setRenderHint(QPainter::Antialiasing);
        for (int x = -height; x < 966; x += 16) {
            QPainterPath band;
            band.moveTo(x, height);
            band.lineTo(x + 6, height);
            band.lineTo(x + 6 + height, 0);
            band.lineTo(x + height, 0);
            band.closeSubpath();
            p.fillPath(band, QColor(255, 255, 255, 22));
        }
        p.fillRect(QRectF(0, 1, 966, 1), QColor(255, 250, 220, 120));
    }
    // A bright leading edge reads as motion wherever the fill stops.
    QLinearGradient edge(930, 0, 966, 0);
    edge.setColorAt(0, QColor(255, 255, 255, 0));
    edge.setColorAt(1, QColor(255, 255, 240, 110));
    p.fillRect(QRectF(930, 0, 36, height), edge);
    return image;
}

QImage DrawPanel() {
    const int w = 704;
    const int h = 413;
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, h);
    fill.setColorAt(0, QColor(40, 28, 44));
    fill.setColorAt(1, QColor(16, 12, 22));
    p.fillRect(image.rect(), fill);
    QRadialGradient warm(QPointF(w / 2.0, 0), 420);
    warm.setColorAt(0, QColor(255, 170, 90, 50));
    warm.setColorAt(1, QColor(255, 170, 90, 0));
    p.fillRect(image.rect(), warm);
    // A faint emblem behind the text.
    p.setOpacity(0.05);
    DrawEmblem(p, QRectF(w / 2.0 - 90, 110, 180, 220));
    p.setOpacity(1);
    QPainterPath outer;
    outer.addRoundedRect(QRectF(4.5, 4.5, w - 9, h - 9), 8, 8);
    QLinearGradient gold(0, 0, 0, h);
    gold.setColorAt(0, QColor(255, 226, 160));
    gold.setColorAt(1, QColor(150, 100, 44));
    p.setPen(QPen(QBrush(gold), 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outer);
    QPainterPath inner;
    inner.addRoundedRect(QRectF(10.5, 10.5, w - 21, h - 21), 5, 5);
    p.setPen(QPen(QColor(214, 168, 92, 80), 1));
    p.drawPath(inner);
    // Corner jewels.
    for (QPointF c : {QPointF(10.5, 10.5), QPointF(w - 10.5, 10.5), QPointF(10.5, h - 10.5),
                      QPointF(w - 10.5, h - 10.5)}) {
        QPainterPath d;
        d.moveTo(c + QPointF(0, -6));
        d.lineTo(c + QPointF(6, 0));
        d.lineTo(c + QPointF(0, 6));
        d.lineTo(c + QPointF(-6, 0));
        d.closeSubpath();
        p.fillPath(d, gold);
    }
    // Header band and a rule under it.
    QLinearGradient band(0, 14, 0, 62);
    band.setColorAt(0, QColor(255, 210, 140, 34));
    band.setColorAt(1, QColor(255, 210, 140, 0));
    p.fillRect(QRectF(14, 14, w - 28, 48), band);
    QLinearGradient rule(60, 0, w - 60, 0);
    rule.setColorAt(0, QColor(214, 168, 92, 0));
    rule.setColorAt(0.5, QColor(214, 168, 92, 170));
    rule.setColorAt(1, QColor(214, 168, 92, 0));
    p.fillRect(QRectF(60, 62, w - 120, 1), rule);
    return image;
}

// The busy animation: a ring of twelve dots turning once in sixteen frames, gold on a dark matte
// (GIF transparency is all or nothing, so edges blend towards the window's dark plate).
bool WriteBusyGif(const QString& path) {
    constexpr int kSize = 37;
    constexpr int kFrames = 16;
    const QColor matte(16, 12, 22);
    const QColor gold(255, 204, 110);
    std::array<std::uint32_t, 256> palette{};
    palette[0] = qRgb(matte.red(), matte.green(), matte.blue());
    for (int i = 1; i < 256; ++i) {
        const double t = (i - 1) / 254.0;
        palette[static_cast<std::size_t>(i)] = qRgb(int(matte.red() + (gold.red() - matte.red()) * t),
                                                    int(matte.green() + (gold.green() - matte.green()) * t),
                                                    int(matte.blue() + (gold.blue() - matte.blue()) * t));
    }
    std::vector<orvex::skin::GifFrame> frames;
    for (int f = 0; f < kFrames; ++f) {
        QImage coverage(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
        coverage.fill(Qt::transparent);
        {
            QPainter p(&coverage);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            const double head = f * 2 * M_PI / kFrames;
            for (int d = 0; d < 12; ++d) {
                const double a = head - d * 2 * M_PI / 12;
                const double strength = 1.0 - d / 12.0;
                const QPointF c(18.5 + 13 * std::cos(a), 18.5 + 13 * std::sin(a));
                p.setBrush(QColor(255, 255, 255, int(255 * strength)));
                p.drawEllipse(c, 2.2 + 1.2 * strength, 2.2 + 1.2 * strength);
            }
        }
        orvex::skin::GifFrame frame;
        frame.delayHundredths = 10;
        frame.indices.resize(kSize * kSize);
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                const int a = qAlpha(coverage.pixel(x, y));
                frame.indices[static_cast<std::size_t>(y * kSize + x)] =
                    a < 24 ? 0 : static_cast<std::uint8_t>(1 + a * 254 / 255);
            }
        }
        frames.push_back(std::move(frame));
    }
    if (!orvex::skin::WriteGif(path.toStdString(), kSize, kSize, palette, frames, 0)) {
        return false;
    }
    // Read it back: the writer's output must decode to the frames it was given.
    QImageReader reader(path, "gif");
    int decoded = 0;
    for (QImage image = reader.read(); !image.isNull(); image = reader.read()) {
        const auto& want = frames[static_cast<std::size_t>(decoded)].indices;
        const QImage rgb = image.convertToFormat(QImage::Format_ARGB32);
        for (int i = 0; i < kSize * kSize; ++i) {
            const QRgb got = rgb.pixel(i % kSize, i / kSize);
            const std::uint8_t w = want[static_cast<std::size_t>(i)];
            const bool ok = w == 0 ? qAlpha(got) == 0 : (got & 0xFFFFFF) == (palette[w] & 0xFFFFFF);
            if (!ok) {
                std::fprintf(stderr, "busy.gif frame %d pixel %d does not decode as written\n", decoded, i);
                return false;
            }
        }
        ++decoded;
    }
    return decoded == kFrames;
}

QImage DrawIcon() {
    QImage image = Blank(256, 256);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage(0, 0,
                Halo(256, 256, ShieldPath(QRectF(40, 22, 176, 212)), QColor(0, 0, 0, 160), 6, QPointF(0, 6)));
    DrawEmblem(p, QRectF(40, 22, 176, 212));
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: skin-gen <output folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    bool ok = true;
    auto save = [&](const QImage& image, const char* name) {
        const QString path = out.filePath(QString::fromLatin1(name));
        if (!image.save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            ok = false;
        }
    };
    save(DrawBackground(Dusk(), 0x5eed1357u), "background.png");
    save(DrawBackground(Night(), 0x5eed0719u), "background_night.png");

    struct Big {
        const char* stem;
        const char* caption;
        QColor top, bottom;
    };
    const Big bigs[] = {
        {"install", "开始安装", QColor(238, 128, 44), QColor(160, 44, 18)},
        {"continue", "继续安装", QColor(62, 152, 214), QColor(22, 70, 146)},
        {"play", "开始游戏", QColor(128, 204, 72), QColor(34, 116, 30)},
        {"pause", "暂停下载", QColor(136, 124, 160), QColor(58, 48, 84)},
    };
    const std::pair<Face, const char*> faces[] = {
        {Face::Normal, "normal"}, {Face::Hover, "hover"}, {Face::Pressed, "pressed"}};
    for (const Big& b : bigs) {
        for (auto [face, suffix] : faces) {
            save(DrawBigButton({253, 80}, QString::fromUtf8(b.caption), b.top, b.bottom, face, 28),
                 QStringLiteral("%1_%2.png")
                     .arg(QLatin1String(b.stem), QLatin1String(suffix))
                     .toLatin1()
                     .constData());
        }
    }
    for (auto [face, suffix] : faces) {
        const QByteArray s(suffix);
        save(DrawBigButton({173, 75}, QStringLiteral("确定"), QColor(238, 128, 44), QColor(160, 44, 18), face,
                           26),
             ("ok_" + s + ".png").constData());
        save(DrawClose(face), ("close_" + s + ".png").constData());
        save(DrawMinimise(face), ("minimise_" + s + ".png").constData());
        save(DrawFolderButton(face), ("folder_" + s + ".png").constData());
    }
    save(DrawCheck(false), "check_off.png");
    save(DrawCheck(true), "check_on.png");
    save(DrawLink(), "agreement_link.png");
    save(DrawBar(12, QColor(255, 232, 150), QColor(244, 156, 44), QColor(168, 78, 18)), "bar_main.png");
    save(DrawBar(3, QColor(150, 236, 255), QColor(70, 196, 240), QColor(26, 120, 180)), "bar_thin.png");
    save(DrawPanel(), "pop.png");
    save(DrawIcon(), "icon.png");
    if (!WriteBusyGif(out.filePath(QStringLiteral("busy.gif")))) {
        std::fprintf(stderr, "cannot write busy.gif\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
