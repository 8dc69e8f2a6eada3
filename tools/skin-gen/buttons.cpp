// The buttons: the large captioned ones with their hover and pressed faces, the title-bar
// buttons, the folder chooser, the check box and the agreement link.
#include "tools/skin-gen/skin_draw.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QRadialGradient>
#include <cmath>

namespace orvex::skin {

// A large bevelled button with a gold rim and a caption; hover glows, pressed sinks.
QImage DrawBigButton(QSize size, const QString& caption, QColor top, QColor bottom, Face face,
                     int captionPx) {
    const int w = size.width();
    const int h = size.height();
    QImage image = Blank(w, h);
    const double sink = face == Face::Pressed ? 1.5 : 0;
    // The body is inset 6 px on three sides and 7 at the bottom, which leaves room for the halo's
    // blur and the shadow's 2 px drop; pressed moves the whole body 1.5 px down.
    const QRectF body = QRectF(6, 6, w - 12, h - 13).translated(0, sink);
    QPainterPath shape;
    shape.addRoundedRect(body, 12, 12);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The halo is drawn first so it sits under the fill: a warm glow around the shape on hover,
    // otherwise a dark shadow shifted 2 px down.
    if (face == Face::Hover) {
        p.drawImage(0, 0, Halo(w, h, shape, QColor(255, 190, 90, 190), 3, QPointF(0, 0)));
    } else {
        p.drawImage(0, 0, Halo(w, h, shape, QColor(0, 0, 0, 170), 2, QPointF(0, 2)));
    }
    if (face == Face::Hover) {
        // The face colours are adjusted only after the halo, so the halo's colour never depends on
        // them.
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
    // Clipping to the rounded shape keeps the gloss and shine rectangles out of the corners; the
    // save/restore pair drops the clip before the rim is stroked.
    p.setClipPath(shape);
    QLinearGradient gloss(body.topLeft(), QPointF(body.left(), body.center().y()));
    gloss.setColorAt(0, QColor(255, 255, 255, face == Face::Pressed ? 30 : 80));
    gloss.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(QRectF(body.left(), body.top(), body.width(), body.height() / 2), gloss);
    // The radial shine is centred 6 px below the body with a radius of 45 % of its width, so only
    // a warm arc along the lower edge shows inside the clip.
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
    // The inner hairline sits 3 px in with corner radius 9 = 12 - 3, so it runs parallel to the
    // outer rim.
    inner.addRoundedRect(body.adjusted(3, 3, -3, -3), 9, 9);
    p.setPen(QPen(QColor(255, 240, 210, 60), 1));
    p.drawPath(inner);
    // The caption, with a dark drop and a light face.
    const QFont font = Hei(captionPx);
    // Absolute letter spacing adds captionPx / 6 after every glyph, the last one too.
    QFont spaced = font;
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, captionPx / 6.0);
    QPainterPath text;
    const QFontMetricsF metrics(spaced);
    // One spacing is taken off the advance so the visible letters are centred; at captionPx 24
    // each letter gains 4 px and 4 is removed.
    const double tw = metrics.horizontalAdvance(caption) - captionPx / 6.0;
    // Putting the baseline (ascent - descent) / 2 below the centre centres the box from ascent to
    // descent on the body.
    const QPointF at(body.center().x() - tw / 2,
                     body.center().y() + (metrics.ascent() - metrics.descent()) / 2);
    text.addText(at, spaced, caption);
    // The dark copy 2 px lower is filled first so the light face covers all but its lower edge.
    p.fillPath(text.translated(0, 2), QColor(40, 14, 6, 170));
    // The ink gradient runs from the top of the ascent down to the baseline.
    QLinearGradient ink(0, at.y() - metrics.ascent(), 0, at.y());
    ink.setColorAt(0, QColor(255, 252, 240));
    ink.setColorAt(1, QColor(255, 226, 170));
    p.fillPath(text, ink);
    return image;
}

namespace {

// A title-bar button: a plate behind the glyph when hovered or pressed, the glyph drawn by
// glyph(painter, shift) in light gold (near white on a plate), shifted half a pixel when pressed.
template <class Glyph>
QImage TitleBarButton(Face face, int width, const QRectF& plate, double radius, QColor hover, QColor pressed,
                      Glyph glyph) {
    // Every title-bar button is 24 px tall; width, plate, radius and plate colours are what
    // differ.
    QImage image = Blank(width, 24);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The normal face draws no plate, only the glyph.
    if (face != Face::Normal) {
        p.setPen(Qt::NoPen);
        p.setBrush(face == Face::Hover ? hover : pressed);
        p.drawRoundedRect(plate, radius, radius);
    }
    // The pen is set before the glyph callback, so the callback only draws lines and inherits the
    // 2 px width and round caps.
    p.setPen(QPen(face == Face::Normal ? QColor(236, 212, 164) : QColor(255, 246, 236), 2.0, Qt::SolidLine,
                  Qt::RoundCap));
    glyph(p, face == Face::Pressed ? 0.5 : 0);
    return image;
}

}  // namespace

QImage DrawClose(Face face) {
    // The cross spans x 10 to 20 and y 7 to 17, centred at (15, 12) in the 30 by 24 image.
    return TitleBarButton(face, 30, QRectF(1, 1, 28, 22), 4, QColor(206, 52, 40, 230),
                          QColor(140, 30, 24, 240), [](QPainter& p, double s) {
                              p.drawLine(QPointF(10 + s, 7 + s), QPointF(20 + s, 17 + s));
                              p.drawLine(QPointF(20 + s, 7 + s), QPointF(10 + s, 17 + s));
                          });
}

QImage DrawMinimise(Face face) {
    // Only the bar's y takes the press shift; its ends stay at x 3.5 and 12.5.
    return TitleBarButton(
        face, 16, QRectF(0.5, 1, 15, 22), 3, QColor(214, 168, 92, 150), QColor(120, 90, 50, 200),
        [](QPainter& p, double s) { p.drawLine(QPointF(3.5, 13 + s), QPointF(12.5, 13 + s)); });
}

QImage DrawFolderButton(Face face) {
    QImage image = Blank(64, 64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Pressed drops the disc and everything drawn relative to c by 1 px.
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
    // lift brightens the disc's centre on hover and darkens it when pressed, with blue moving half
    // as far: hover gives (140, 102, 55), pressed (90, 52, 30).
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
    // The folder's back (tab and body) fills x from c.x - 12 to c.x + 12 and y from c.y - 6 to c.y
    // + 10; the darker, slanted flap then covers its lower part.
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
    // The tick's far end at (30, 5) lies above and right of the box, so the stroke overshoots the
    // box edge.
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
        // The stroker turns the tick polyline into a filled outline, so the same path feeds both
        // the glow under it and the fill over it.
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
    // The text is centred in the 53 px width; the underline runs 3 px below the baseline at y 18
    // and exactly as wide as the text.
    const double x = (53 - tw) / 2;
    p.drawText(QPointF(x, 18), text);
    p.fillRect(QRectF(x, 21, tw, 1), QColor(255, 200, 110, 200));
    return image;
}

}  // namespace orvex::skin
