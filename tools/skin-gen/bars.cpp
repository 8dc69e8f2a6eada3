// The progress bars' fills.
#include "tools/skin-gen/skin_draw.h"

#include <QLinearGradient>

namespace orvex::skin {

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

}  // namespace orvex::skin
