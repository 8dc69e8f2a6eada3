// The agreement dialog: the local "agreement.html" from the web-asset folder in an embedded web
// view over the panel image ("PNG" 6079), with a skinned close button (1007) that only hides it.
// The page is loaded once and kept while the dialog is hidden and shown again. Escape hides it too.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

#include "ui/png_resource.h"
#include "ui/t_button.h"

namespace orvex::ui {

class CHtmlCtrl;

class DlgAgreeInfo : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 130;
    static constexpr int kPanelImage = 6079;

    explicit DlgAgreeInfo(QWidget* parent = nullptr);
    ~DlgAgreeInfo() override;

    // The system name decides where the browser sits ("Windows_Xp" has its own place); set it
    // before the dialog is created.
    void SetOsName(const QString& osName) { m_osName = osName; }
    // Initialises the dialog (the page is set up once) without showing it.
    bool OnInitDialog();
    // Builds the page once: browser, navigation, close button.
    void SetUpAgreementPage();

    // The browser's rectangle for a system name.
    static QRect BrowserRect(const QString& osName);

    CHtmlCtrl* Browser() const { return m_browser.get(); }
    CTButton& CloseButton() { return m_close; }
    bool PageReady() const { return m_pageReady; }
    QString PagePath() const { return m_pagePath; }

    void accept() override {}
    void reject() override {}

signals:
    // The page was hidden by its close button or Escape.
    void Closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Close();

    CTButton m_close{this};  // 1007
    std::unique_ptr<CHtmlCtrl> m_browser;
    CGdiPlusPngResource m_background{kPanelImage, "PNG"};
    QString m_osName;
    QString m_pagePath;
    bool m_pageReady = false;
    bool m_setUpBlocked = false;
};

}  // namespace orvex::ui
