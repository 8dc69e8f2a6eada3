/*
 * A push button painted from images, with hover found by polling the cursor rather than from hover
 * events. SetButtonImages loads the faces; each paint composes, off-screen, a backdrop piece, then
 * the face picked from the enabled, pressed and hover state, then the focus mark. The first mouse
 * move starts a 10 ms poll, and a left press marks the button pressed. When a tick finds the
 * pointer outside, the button returns to normal, the poll stops, and the next move starts it
 * again. Tooltips come only from the text given to SetTipText.
 */
#include "ui/t_button.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include "ui/accessibility.h"
#include "ui/focus_mark.h"

namespace orvex::ui {

namespace {
// Set when a button the pointer entered has asked for its hover repaint; cleared when the pointer
// leaves a button. Shared by all image buttons, UI thread only.
bool g_hoverPainted = false;
}  // namespace

CTButton::CTButton(QWidget* parent) : QAbstractButton(parent) {
    setMouseTracking(true);
    // Qt's hover tracking is off; m_hover comes only from PollHover.
    setAttribute(Qt::WA_Hover, false);
    setFocusPolicy(Qt::StrongFocus);
    InstallAccessibleInterfaces();
}

void CTButton::SetButtonImages(int normal, int hover, int pressed, int backdrop, bool ownPosition,
                               int sourceX, int sourceY, bool useWindowBackground) {
    m_numbers[0] = normal;
    m_numbers[1] = hover;
    m_numbers[2] = pressed;
    m_numbers[3] = backdrop;
    m_ownPosition = ownPosition;
    m_source = QPoint(sourceX, sourceY);
    m_useWindowBackground = useWindowBackground;
    m_normal.Load(normal, "PNG");
    m_hoverImage.Load(hover, "PNG");
    m_pressed.Load(pressed, "PNG");
    m_backdrop.Load(backdrop, "PNG");
    update();
}

void CTButton::SetTipText(const QString& text, bool activate) {
    if (text.isNull()) {
        return;
    }
    m_hasTool = true;
    m_tip = text;
    m_tipActive = activate;
}

bool CTButton::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (m_hasTool && m_tipActive && !m_tip.isEmpty()) {
            // Wide tips wrap at 400 pixels.
            QToolTip::showText(
                help->globalPos(),
                QStringLiteral("<div style='max-width:400px'>%1</div>").arg(m_tip.toHtmlEscaped()), this,
                rect());
        } else {
            // No tip is set, it is inactive, or its text is empty: any tip showing is hidden.
            // Returning true keeps the base class from showing a tooltip of its own.
            QToolTip::hideText();
        }
        return true;
    }
    return QAbstractButton::event(event);
}

QRect CTButton::PositionInParent() const {
    // The window's top-left coincides with the background image's.
    return QRect(mapTo(window(), QPoint(0, 0)), size());
}

const QImage* CTButton::FaceImage() const {
    // A disabled or pressed button shows the pressed face even while hovered.
    if (!isEnabled() || m_state == kPressed) {
        return m_pressed.Image();
    }
    if (m_hover) {
        return m_hoverImage.Image();
    }
    return m_normal.Image();
}

void CTButton::paintEvent(QPaintEvent*) {
    // Built off-screen and copied in one go; pixels left transparent show the window beneath.
    QImage surface = DeviceSurface(*this, size(), QImage::Format_ARGB32_Premultiplied, Qt::transparent);
    // With no surface, nothing is drawn on this paint.
    if (surface.isNull()) {
        return;
    }
    {
        QPainter painter(&surface);
        SmoothScaling(painter);
        const QRectF client(QPointF(0, 0), QSizeF(size()));
        const QImage* windowBackground = SharedBackground().Image();
        if (m_useWindowBackground && windowBackground) {
            // Without ownPosition the piece is fixed at m_source, which defaults to (450, 10).
            const QRect piece = m_ownPosition ? PositionInParent() : QRect(m_source, size());
            DrawImagePiece(painter, client, *windowBackground, piece);
        } else if (const QImage* backdrop = m_backdrop.Image()) {
            const QRect piece = m_ownPosition ? PositionInParent() : QRect(m_source, size());
            DrawImagePiece(painter, client, *backdrop, piece);
        }
        if (const QImage* face = FaceImage()) {
            painter.drawImage(QPoint(0, 0), *face);
        }
        if (hasFocus()) {
            DrawFocusMark(painter, rect());
        }
    }
    QPainter out(this);
    out.drawImage(QPoint(0, 0), surface);
}

void CTButton::mouseMoveEvent(QMouseEvent* event) {
    // m_tracking keeps later moves from restarting the timer until a poll sees the pointer leave.
    if (!m_tracking) {
        m_tracking = true;
        m_hoverTimer.start(kHoverPollMs, this);
    }
    QAbstractButton::mouseMoveEvent(event);
}

void CTButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Stays pressed until the poll sees the pointer leave; there is no release handling.
        m_state = kPressed;
    }
    QAbstractButton::mousePressEvent(event);
}

void CTButton::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_hoverTimer.timerId()) {
        PollHover();
        return;
    }
    QAbstractButton::timerEvent(event);
}

void CTButton::PollHover() {
    // Both the button's rectangle and the cursor are in global coordinates.
    const QRect windowRect(mapToGlobal(QPoint(0, 0)), size());
    if (windowRect.contains(QCursor::pos())) {
        m_hover = true;
        // The flag is shared by all buttons. While it is set, later ticks and other buttons'
        // entries skip the hover repaint.
        if (!g_hoverPainted) {
            update();
            g_hoverPainted = true;
        }
        return;
    }
    // Leaving clears the pressed state and the shared flag, so the next entry repaints. Stopping
    // the timer lets the next mouse move start it again.
    m_state = kNormal;
    m_hover = false;
    g_hoverPainted = false;
    m_hoverTimer.stop();
    m_tracking = false;
    update();
}

}  // namespace orvex::ui
