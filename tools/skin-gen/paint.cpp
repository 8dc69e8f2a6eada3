// The paint helpers every image uses.
#include "tools/skin-gen/skin_draw.h"

#include <QLinearGradient>
#include <QRadialGradient>
#include <cmath>
#include <vector>

namespace orvex::skin {

QImage Blank(int w, int h) {
    // QImage leaves new pixels uninitialised, so the fill gives every layer a fully transparent
    // start.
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
        // Each of the three passes blurs along rows (dir 0) and then down columns (dir 1).
        for (int dir = 0; dir < 2; ++dir) {
            const int lines = dir == 0 ? h : w;
            const int len = dir == 0 ? w : h;
            std::vector<QRgb> line(static_cast<std::size_t>(len));
            for (int l = 0; l < lines; ++l) {
                // px reaches pixel i of line l in either direction and writes straight into the
                // image.
                auto px = [&](int i) -> QRgb& {
                    return dir == 0 ? reinterpret_cast<QRgb*>(image.scanLine(l))[i]
                                    : reinterpret_cast<QRgb*>(image.scanLine(i))[l];
                };
                // The line is copied first because the running sum still needs pixels behind i,
                // which have already been overwritten in the image.
                for (int i = 0; i < len; ++i) {
                    line[static_cast<std::size_t>(i)] = px(i);
                }
                int sa = 0, sr = 0, sg = 0, sb = 0;
                auto add = [&](int i, int sign) {
                    // Positions outside the line add nothing while the divisor stays n, so edges
                    // fade towards transparent; at radius 2 (n = 5), pixel 0 sums only pixels 0 to
                    // 2 and divides by 5.
                    if (i < 0 || i >= len) {
                        return;
                    }
                    const QRgb c = line[static_cast<std::size_t>(i)];
                    sa += sign * qAlpha(c);
                    sr += sign * qRed(c);
                    sg += sign * qGreen(c);
                    sb += sign * qBlue(c);
                };
                // This primes the window over -radius..radius, the window for pixel 0.
                for (int i = -radius; i <= radius; ++i) {
                    add(i, 1);
                }
                const int n = 2 * radius + 1;
                for (int i = 0; i < len; ++i) {
                    // Every channel is averaged over the same window and truncated, so each colour
                    // stays at or below alpha and the pixel remains valid premultiplied.
                    px(i) = qRgba(sr / n, sg / n, sb / n, sa / n);
                    // After pixel i is written the window slides by one: pixel i - radius leaves
                    // and i + radius + 1 joins, ready for i + 1.
                    add(i - radius, -1);
                    add(i + radius + 1, 1);
                }
            }
        }
    }
}

// A soft shadow or glow of a shape: the shape filled with `colour`, blurred, drawn under the art.
QImage Halo(int w, int h, const QPainterPath& shape, const QColor& colour, int radius, QPointF offset) {
    // The layer matches the target's size so it can be drawn at (0, 0) beneath the art.
    QImage layer = Blank(w, h);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        // The offset is applied before the blur, so a shadow moves as a whole and is softened
        // where it lands.
        p.translate(offset);
        p.fillPath(shape, colour);
    }
    // The painter's scope has closed by here, so the fill is finished before Blur touches the
    // pixels directly.
    Blur(layer, radius);
    return layer;
}

QPainterPath ShieldPath(const QRectF& r) {
    QPainterPath path;
    const double w = r.width();
    const double h = r.height();
    // The top edge rises from 8 % of the height at the corners to the top at the centre; the sides
    // then curve down to a point at the bottom centre.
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
    // save and restore keep the render hint and pen set here from leaking into the caller's
    // painter.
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
    // The gold outline is 6 % of the width, never thinner than 1.5 px.
    p.setPen(QPen(QBrush(gold), std::max(1.5, r.width() * 0.06)));
    p.drawPath(shield);
    // u is a tenth of the width; the tower stands on a base line at 78 % of the height.
    const double u = r.width() / 10.0;
    const double cx = r.center().x();
    const double base = r.top() + r.height() * 0.78;
    QPainterPath tower;
    // The tower narrows from 4.4 u wide at the base to 3.2 u at 3.6 u up, steps out to 4.6 u, then
    // rises to three merlons 5 u up with notches cut down to 4.4 u.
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
    // The door is cut out of the tower so the crimson shows through it.
    p.fillPath(tower.subtracted(door), QBrush(gold));
    QPainterPath star;
    for (int i = 0; i < 10; ++i) {
        // Ten points 36 degrees apart alternate between radius u and 0.42 u, starting straight up,
        // around a centre at 22 % of the height.
        const double a = -M_PI / 2 + i * M_PI / 5;
        const double rad = (i % 2 == 0 ? 1.0 : 0.42) * u;
        const QPointF pt(cx + std::cos(a) * rad, r.top() + r.height() * 0.22 + std::sin(a) * rad);
        i == 0 ? star.moveTo(pt) : star.lineTo(pt);
    }
    star.closeSubpath();
    p.fillPath(star, QColor(255, 236, 180));
    p.restore();
}

QFont Hei(int pixels, bool bold) {
    QFont font(kHei);
    // A pixel size rather than a point size keeps text measurements the same whatever the screen's
    // DPI.
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

}  // namespace orvex::skin
