/*
 * Shows the agreement page as a non-modal frameless tool window: an embedded browser over the
 * painted panel, plus a skinned close button that hides the dialog and emits Closed. Setup runs
 * from OnInitDialog or from the first paint, and m_pageReady keeps it to a single run, so the page
 * survives hiding and showing. Escape, from the dialog or from the watched button and browser,
 * hides it too, while Enter without a button is swallowed.
 */
#include "ui/dlg_agree_info.h"

#include <QKeyEvent>
#include <QPainter>

#include "platform/files.h"
#include "ui/accessibility.h"
#include "ui/html_ctrl.h"

namespace orvex::ui {

DlgAgreeInfo::DlgAgreeInfo(QWidget* parent) : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint) {
    InstallAccessibleInterfaces();
    setModal(false);
    setAccessibleName(QStringLiteral("用户协议"));
    // The caption its images show.
    m_close.setAccessibleName(QStringLiteral("确定"));
    // Filtered so that Enter presses the focused button and Escape closes the page even while the
    // button has the focus.
    m_close.installEventFilter(this);
    connect(&m_close, &QAbstractButton::clicked, this, [this] { Close(); });
}

void DlgAgreeInfo::Close() {
    hide();
    emit Closed();
}

void DlgAgreeInfo::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The keyboard goes with the page: Escape or the close button bring the user back.
    activateWindow();
    m_close.setFocus(Qt::ActiveWindowFocusReason);
}

DlgAgreeInfo::~DlgAgreeInfo() {
    // Deletes the browser while the dialog is still whole; as a child it leaves the dialog's child
    // list, so the base destructor does not delete it again.
    m_browser.reset();
}

QRect DlgAgreeInfo::BrowserRect(const QString& osName) {
    if (osName == QStringLiteral("Windows_Xp")) {
        // The Windows_Xp rectangle is 758 x 350 at (146, 100); the other is 750 x 350 and starts
        // 46 pixels left of the dialog's edge.
        return QRect(QPoint(146, 100), QPoint(904 - 1, 450 - 1));
    }
    return QRect(QPoint(-46, 0), QPoint(704 - 1, 350 - 1));
}

bool DlgAgreeInfo::OnInitDialog() {
    SetUpAgreementPage();
    m_setUpBlocked = true;
    return true;
}

void DlgAgreeInfo::SetUpAgreementPage() {
    if (m_setUpBlocked || m_pageReady) {
        return;
    }
    m_close.setGeometry(275, 335, 173, 75);
    // The name is appended with no separator, so the folder path must already end in one.
    m_pagePath = QString::fromStdString(MakeTempFolder()) + QStringLiteral("agreement.html");
    m_browser = std::make_unique<CHtmlCtrl>(this);
    m_browser->setGeometry(BrowserRect(m_osName));
    m_browser->show();
    m_browser->Navigate(m_pagePath);
    m_browser->installEventFilter(this);
    // The browser was created after the button, so the button is raised to stay above it.
    m_close.raise();
    m_close.SetButtonImages(6055, 6058, 6056, kPanelImage, true, 0, 0, false);
    m_pageReady = true;
}

void DlgAgreeInfo::paintEvent(QPaintEvent*) {
    m_setUpBlocked = false;
    if (!m_pageReady) {
        SetUpAgreementPage();
    }
    QImage surface = DeviceSurface(*this, size(), QImage::Format_ARGB32_Premultiplied, Qt::black);
    if (surface.isNull()) {
        return;
    }
    // Cleared so that whatever the panel image does not cover stays black.
    surface.fill(Qt::black);
    if (const QImage* background = m_background.Image()) {
        QPainter painter(&surface);
        SmoothScaling(painter);
        painter.drawImage(QPoint(0, 0), *background);
    }
    QPainter out(this);
    out.drawImage(QPoint(0, 0), surface);
}

void DlgAgreeInfo::keyPressEvent(QKeyEvent* event) {
    if (IsEscapeKey(event)) {
        event->accept();
        Close();
        return;
    }
    if (IsEnterKey(event)) {
        // Swallowed so QDialog does not look for a default button to press.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool DlgAgreeInfo::eventFilter(QObject* watched, QEvent* event) {
    if (PressButtonOnEnter(watched, event)) {
        return true;
    }
    if (IsEscapeKey(event)) {
        event->accept();
        // Both press and release of Escape are eaten, but only the press closes, so Closed is
        // emitted once.
        if (event->type() == QEvent::KeyPress) {
            Close();
        }
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace orvex::ui
