#include "ui/check_button.h"

#include <QAccessible>
#include <QPainter>

#include "ui/accessibility.h"
#include "ui/focus_mark.h"
#include "ui/png_resource.h"

namespace orvex::ui {

CCheckButton::CCheckButton(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(false);
    setFocusPolicy(Qt::StrongFocus);
    InstallAccessibleInterfaces();
}

void CCheckButton::SetCheckState(int value) {
    const bool was = m_checked;
    if (value == 0) {
        m_checked = false;
    } else if (value == 1) {
        m_checked = true;
    }
    update();
    if (m_checked != was) {
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent notice(this, changed);
        QAccessible::updateAccessibility(&notice);
    }
}

void CCheckButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    SmoothScaling(painter);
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
    if (hasFocus()) {
        DrawFocusMark(painter, rect());
    }
}

}  // namespace orvex::ui
