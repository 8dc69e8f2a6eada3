// A text label whose background is the piece of the window's background image that lies under it.
// A text too long for one line wraps onto more, the label growing downwards. SetLabelText may be
// called from any thread.
#pragma once

#include <QRect>
#include <QString>
#include <QTextOption>
#include <QWidget>
#include <cstdint>
#include <mutex>

#include "ui/accessibility.h"

namespace orvex::ui {

// A colour in the 0x00BBGGRR form that the skin tables use.
using Colorref = std::uint32_t;
constexpr Colorref Rgb(int r, int g, int b) {
    return static_cast<Colorref>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
QColor ToQColor(Colorref colour);

class CXStatic : public QWidget {
    Q_OBJECT
public:
    explicit CXStatic(QWidget* parent = nullptr);

    // `fontHeight` is a logical-font height: positive for the character cell, negative for the
    // character itself. Bold draws with weight 900, else 400.
    void SetLabelStyle(Colorref textColour, Colorref backgroundColour, const QString& fontFace,
                       int fontHeight, bool bold);
    void SetLabelText(const QString& text);
    // Left (the default) or centred along the line.
    void SetAlignment(Qt::Alignment horizontal);
    QString LabelText() const;
    // Listeners hear a text change at most once per interval (0: every change); figures that
    // change several times a second use a few seconds.
    void SetAnnounceInterval(int ms) { m_announcer.SetInterval(ms); }
    const QFont& LabelFont() const { return m_font; }
    // The label's rectangle in the background window, taken when the style is set.
    QRect PlaceInBackground() const { return m_place; }

    // The height the text takes at `width` pixels, broken into lines as the label breaks it.
    int TextHeight(const QString& text, int width) const;

signals:
    // The label shows a new text (UI thread).
    void TextShown(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static QTextOption LabelTextOption(Qt::Alignment alignment);
    void TextChanged();
    void FitText();

    mutable std::mutex m_lock;  // guards m_text
    QString m_text;
    QColor m_textColour{Qt::black};
    QColor m_backgroundColour{Qt::black};
    QFont m_font;
    QRect m_place;
    int m_baseHeight = 0;
    Qt::Alignment m_alignment =
        Qt::AlignLeft;    // the height given with the style; a longer text grows the label from it
    QString m_announced;  // UI thread
    ChangeAnnouncer m_announcer;
};

}  // namespace orvex::ui
