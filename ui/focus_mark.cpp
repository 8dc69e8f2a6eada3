#include "ui/focus_mark.h"

#include <QPainter>
#include <QPen>

namespace orvex::ui {

void DrawFocusMark(QPainter& painter, const QRect& area) {
    painter.save();
    // Aliased: every pixel of the frame is the gold itself, never a blend towards the key colour.
    painter.setRenderHint(QPainter::Antialiasing, false);
    QPen pen(kFocusMarkColour, 2);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(area).adjusted(1, 1, -1, -1));
    painter.restore();
}

}  // namespace orvex::ui
