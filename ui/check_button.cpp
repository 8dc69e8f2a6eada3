#include "ui/check_button.h"

#include <QPainter>

#include "ui/png_resource.h"

namespace orvex::ui {

CCheckButton::CCheckButton(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(false);
}

void CCheckButton::SetCheckState(int value) {
    if (value == 0) {
        m_checked = false;
    } else if (value == 1) {
        m_checked = true;
    }
    update();
}

void CCheckButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The backdrop: the piece of the window's background under the box, so that the box's soft
    // edges blend with the picture rather than with the surface's key colour.
    if (const QImage* background = SharedBackground().Image()) {
        DrawImagePiece(painter, QRectF(rect()), *background,
                       QRectF(QRect(mapTo(window(), QPoint(0, 0)), size())));
    }
    // Loaded at each paint: the box is small and the state changes rarely.
    CGdiPlusPngResource box(m_checked ? kCheckedImage : kUncheckedImage, "PNG");
    int captionLeft = 12;
    if (const QImage* image = box.Image()) {
        painter.drawImage(QPoint(0, 0), *image);
        captionLeft = image->width() + 2;
    }
    if (!text().isEmpty()) {
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        const QRect caption(captionLeft, 0, width() - captionLeft, height());
        painter.drawText(caption, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
    }
}

}  // namespace orvex::ui
