/*
 * Shows a modal, frameless message box: OnInitDialog sizes it from the panel image, places it
 * against a stored owner rectangle and leaves only the OK button, and DoModal runs the nested loop
 * until OK gives kOk or Escape or a close request gives kCancel. The prompt is drawn over the
 * panel at each paint. DoMessageBox builds a box on the stack over the registered main window, or
 * over the primary screen's available area without one, and returns the result after handing the
 * keyboard back to the window.
 */
#include "ui/dlg_message_box.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>

#include "ui/accessibility.h"
#include "ui/focus_mark.h"

namespace orvex::ui {

CDlgMessageBox::CDlgMessageBox(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    InstallAccessibleInterfaces();
    setModal(true);
    m_ok.setAccessibleName(QStringLiteral("确定"));
    m_cancel.setAccessibleName(QStringLiteral("取消"));
    m_x.setAccessibleName(QStringLiteral("关闭"));
    // The filter lets Enter press whichever of these buttons has the focus.
    for (CTButton* button : {&m_ok, &m_cancel, &m_x}) {
        button->installEventFilter(this);
    }
    connect(&m_ok, &QAbstractButton::clicked, this, [this] { done(kOk); });
    connect(&m_cancel, &QAbstractButton::clicked, this, [this] { done(kCancel); });
    // The small "x" does nothing.
}

QRect CDlgMessageBox::Placement(const QRect& owner, const QSize& box) {
    // Example: owner (0, 0) 1280 x 800 and box 704 x 413 give left 288 + 100 = 388 and top 193 -
    // 60 = 133, right of and above the owner's centre.
    const int left = owner.left() + (owner.width() - box.width()) / 2 + 100;
    const int top = owner.top() + (owner.height() - box.height()) / 2 - 60;
    return QRect(QPoint(left, top), box);
}

bool CDlgMessageBox::OnInitDialog() {
    // Without the panel image the box still takes the panel's 704 x 413 size.
    const QSize box = m_background.IsLoaded() ? m_background.Size() : QSize(704, 413);
    setGeometry(Placement(m_owner, box));
    m_ok.setGeometry(255, 335, 173, 75);
    // Only OK is offered, whatever SetType was given.
    m_cancel.hide();
    m_x.hide();
    m_ok.SetButtonImages(6055, 6058, 6056, 6058, true, 0, 0, false);
    // Focus on OK is what lets Enter and Space press it from the first key.
    m_ok.setFocus(Qt::OtherFocusReason);
    return true;
}

int CDlgMessageBox::DoModal() {
    OnInitDialog();
    return exec();
}

void CDlgMessageBox::reject() {
    // Escape and the window system's close command.
    done(kCancel);
}

void CDlgMessageBox::paintEvent(QPaintEvent*) {
    QImage surface = DeviceSurface(*this, size(), QImage::Format_RGB32, QColor(107, 80, 80));
    // When no surface is made, only the prompt is drawn.
    if (!surface.isNull()) {
        surface.fill(QColor(107, 80, 80));
        if (const QImage* background = m_background.Image()) {
            QPainter painter(&surface);
            SmoothScaling(painter);
            painter.drawImage(QPoint(0, 0), *background);
        }
    }
    QPainter out(this);
    out.drawImage(QPoint(0, 0), surface);
    QFont font(QStringLiteral("微软雅黑"));
    font.setPixelSize(18);
    font.setWeight(QFont::Bold);  // 700
    out.setFont(font);
    out.setPen(Qt::white);
    // The prompt wraps within the 576 x 135 area that starts at (50, 75).
    out.drawText(QRect(QPoint(50, 75), QPoint(626 - 1, 210 - 1)),
                 Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, m_prompt);
}

void CDlgMessageBox::keyPressEvent(QKeyEvent* event) {
    if (IsEnterKey(event)) {
        // Without a focused button Enter confirms nothing.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);  // Escape: reject
}

bool CDlgMessageBox::eventFilter(QObject* watched, QEvent* event) {
    if (PressButtonOnEnter(watched, event)) {
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

namespace {
QPointer<QWidget>& MessageBoxOwner() {
    // A QPointer reads as null once the main window is destroyed, so later boxes fall back to the
    // screen.
    static QPointer<QWidget> owner;
    return owner;
}
}  // namespace

void SetMessageBoxOwner(QWidget* mainWindow) {
    MessageBoxOwner() = mainWindow;
}

int DoMessageBox(const QString& prompt, unsigned type, unsigned /*helpId*/) {
    QWidget* owner = MessageBoxOwner();
    // Lives on the stack and is destroyed when this function returns, after exec ends.
    CDlgMessageBox box(owner);
    box.SetPrompt(prompt);
    box.SetType(type);
    QRect ownerRect;
    if (owner) {
        // frameGeometry includes the window frame, so placement is against the whole window.
        ownerRect = owner->frameGeometry();
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        ownerRect = screen->availableGeometry();
    }
    box.SetOwnerRect(ownerRect);
    const int result = box.DoModal();
    // Without a window manager nobody hands the keyboard back when the box closes.
    if (owner && owner->isVisible()) {
        owner->activateWindow();
    }
    return result;
}

}  // namespace orvex::ui
