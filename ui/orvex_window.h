// The installer's main window: the control surface over the translucent background, holding every
// control of the installation at its pixel place, and the workflow (OrvexDlg) it drives. The window
// is the workflow's view: the workflow reaches the controls by their numbers through a QtWorkflowView,
// so that its workers may call from any thread. The engine's and the extraction's progress reach
// the workflow through the window's notify target, on the window's thread.
#pragma once

#include <QBasicTimer>
#include <QIcon>
#include <QLineEdit>
#include <QPoint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/desktop_session.h"
#include "down/include/nn_down.h"
#include "telemetry/report_settings.h"
#include "ui/bmp_prog_ctrl.h"
#include "ui/check_button.h"
#include "ui/dlg_agree_info.h"
#include "ui/gif_control.h"
#include "ui/qt_workflow_view.h"
#include "ui/speed_control.h"
#include "ui/t_button.h"
#include "ui/translucent_dialog.h"
#include "ui/x_static.h"
#include "workflow/orvex_dlg.h"

namespace orvex {
class SignedEventReporter;
}

namespace orvex::ui {

struct OrvexWindowOptions {
    // Where reports go; the build's settings unless a test points them at its own receiver.
    ReportSettings reports = BuiltInReportSettings();
    // The agreement dialog holds a web view; widget tests that cannot run one leave it out.
    bool agreementDialog = true;
    // The window's destruction ends the process at once (exit status 0), as the product does.
    bool endProcessOnDestroy = false;
    // Sees every command the window applies, as one line "<what> <control> <value>", on the window's
    // thread (end-to-end tests follow the labels with it).
    std::function<void(std::string_view line)> trace;
};

// Where the folder chooser opens for a proposed install folder: the folder itself, or the nearest
// of its parents that exists; the home folder for a relative or empty text.
QString ChooserStartFolder(const QString& proposed);

// Qt's own texts (dialog buttons, the folder chooser) in Chinese, the language of the window's own
// texts, from Qt's translations (Debian's qt6-translations-l10n). False when they are not installed.
bool InstallQtTranslations();

class COrvexWindow : public CStandardDialog, private WorkflowView {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 102;
    static constexpr int kIconId = 128;
    static constexpr int kDragBandHeight = 70;
    static constexpr const char* kWindowText = "AldMoorDownloader";
    // The title the desktop shows (task bar, window list), as the desktop entry names the program.
    static constexpr const char* kProductName = "奥德摩尔安装器";

    COrvexWindow(CTranslucentDialog* background, OrvexWindowOptions options = {});
    ~COrvexWindow() override;

    // Start-up's second half: icon and title, configuration, default folder, published handle,
    // agreement dialog, system name, layout and the start-up report.
    bool OnInitDialog() override;
    // The desktop's close command (task bar, Alt+F4) is the close button's: the installer asks.
    void OnCloseRequest() override;
    // Places, skins and fills every control and sets its first visibility.
    void LayOutControls();
    // The health notice along the bottom edge.
    const CXStatic& Footer() const { return m_footer; }

    OrvexDlg& Dialog() { return *m_dlg; }
    // The view the workflow uses (safe from any thread).
    WorkflowView& View() { return m_view; }
    // The engine's progress target (WM_ENGINE_PROGRESS 1324 and WM_EXTRACT_PROGRESS 1326).
    const NN_NotifyTarget& NotifyTarget() const { return m_notify; }
    // A control by its number, or null.
    QWidget* Control(int number) const;
    DlgAgreeInfo* Agreement() const { return m_agreement.get(); }
    const QIcon& WindowIcon() const { return m_icon; }
    // The one of the four large buttons on show (install when none is).
    CTButton& MainButton();
    // Where the keyboard starts: the agreement box while the agreement is not accepted, else the
    // main button.
    void FocusFirstControl();
    // The label font height chosen for the system name: 14 for "Windows_Xp", else 19.
    static int LabelFontHeight(const std::string& osName);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // WorkflowView on the window's thread only (QtWorkflowView brings every call here).
    void Show(int control, bool visible) override;
    void Enable(int control, bool enabled) override;
    void SetText(int control, const std::string& text) override;
    void SetCheck(int control, bool checked) override;
    void SetBarPos(int control, int position) override;
    void SetBarStyle(int control, int style) override;
    void StartAnimation(int control) override;
    void StopAnimation(int control) override;
    void StartTimer(int timer, unsigned periodMs) override;
    void StopTimer(int timer) override;
    void Minimize() override;
    void ShowAgreement() override;
    void HideWindows() override;
    bool AskYesNo(const std::string& text, const std::string& caption) override;
    void ShowMessage(const std::string& text, const std::string& caption) override;
    std::optional<std::string> ChooseFolder(const std::string& title, const std::string& initial) override;
    std::string ReadText(int control) override;

    void ConnectCommands();
    // After a dialog of its own: the keyboard is the window's again.
    void TakeBackKeyboard();
    // Names for assistive technology, the keyboard's reading order and the figures' pace.
    void SetUpAccessibility();
    // Shows, hides, enables or disables a control; a large button that loses the keyboard hands it
    // to the one that takes its place.
    void ChangeMainButton(QWidget* w, const std::function<void()>& change);
    void Trace(std::string_view what, int control, std::string_view value) const;
    // The notify target's two delivery modes; the record is copied before the call returns.
    static void PostProgress(void* context, unsigned message, const void* record, size_t size, int tag);
    static void SendProgress(void* context, unsigned message, const void* record, size_t size, int tag);
    void DeliverProgress(unsigned message, const QByteArray& record, int tag);
    // Sleep inhibitor while downloading, notification when finished out of sight.
    void FollowDesktop();
    // The download cap the user chose: applied to every transfer at once and remembered.
    void ApplyChosenCap(std::int64_t bytesPerSecond);

    OrvexWindowOptions m_options;
    QIcon m_icon;

    CTButton m_close{this}, m_minimize{this};
    CTButton m_install{this}, m_continue{this}, m_play{this}, m_pause{this};
    CCheckButton m_agree{this};
    CXStatic m_agreeLabel{this};
    CTButton m_link{this};
    CGifControl m_busy{this};
    CXStatic m_busyText{this};
    CXStatic m_folderCaption{this}, m_folderCaption2{this};
    QLineEdit m_folderBox{this}, m_folderBox2{this};
    CTButton m_browse{this}, m_browse2{this};
    CXStatic m_freeSpace{this};
    CBmpProgCtrl m_mainBar{this}, m_extractBar{this};
    CXStatic m_status{this}, m_amount{this};
    // The speed figure, and the download cap's menu.
    CSpeedControl m_speed{this};
    CXStatic m_timeLeft{this};
    CXStatic m_footer{this};
    CTButton m_unused[4] = {CTButton{this}, CTButton{this}, CTButton{this}, CTButton{this}};  // 1021-1024
    std::map<int, QWidget*> m_controls;
    // The status and the amount, read out wherever the focus is.
    CLiveRegion m_live{this};

    std::unique_ptr<DlgAgreeInfo> m_agreement;
    QBasicTimer m_checkTimer;
    QBasicTimer m_desktopTimer;
    desktop::DesktopSession m_desktop;
    bool m_ownDrag = false;
    // The focus was on a large button that the workflow hid; the next one shown takes it.
    bool m_mainButtonHadFocus = false;
    QPoint m_dragOffset;

    QtWorkflowView m_view{*this, *this};
    NN_NotifyTarget m_notify{};
    std::unique_ptr<SignedEventReporter> m_reporter;
    // Last: its workers end before the controls they reach go.
    std::unique_ptr<OrvexDlg> m_dlg;
};

}  // namespace orvex::ui
