/*
 * Drives the installer's main window: it lays out the skinned controls, maps the workflow's
 * numeric control ids to widgets, and carries out the owned OrvexDlg's requests through Show,
 * Enable, SetText, the bars, timers and message boxes. The constructor builds the id map, the
 * OrvexDlg, its event reporter and the progress callback table before any of these calls come in.
 * OnInitDialog then loads the configuration, picks the install folder, lays out the controls,
 * applies the stored download cap and reports the launch. Worker threads report progress through
 * PostProgress or SendProgress, which copy each record and hand it to DeliverProgress on the
 * window's thread. Enter and Escape are swallowed inside this window, and a 500 ms timer keeps the
 * desktop helper in step with the workflow's state.
 */
#include "ui/orvex_window.h"

#include <unistd.h>

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QTranslator>
#include <QWindow>
#include <cstdio>

#include "down/include/nn_rate.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/keystore.h"
#include "platform/resources.h"
#include "telemetry/event_report.h"
#include "telemetry/os_name.h"
#include "telemetry/signed_event_reporter.h"
#include "ui/accessibility.h"
#include "ui/dlg_message_box.h"
#include "workflow/config.h"
#include "workflow/disk_need.h"
#include "workflow/extract_progress.h"
#include "workflow/rate_choice.h"
#include "workflow/status_file.h"

namespace orvex::ui {

namespace {

// These control numbers map to m_unused in the constructor, so workflow calls naming them still
// find a widget. LayOutControls hides them and SetUpAccessibility takes them out of the focus
// chain.
constexpr int kHiddenButtons[] = {1021, 1022, 1023, 1024};
// These ids of the second folder row have no ctl constant. The row is hidden at layout and appears
// only when the workflow calls Show on these ids.
constexpr int kFolderCaption2 = 1044;
constexpr int kFolderBox2 = 1047;
constexpr int kBrowse2 = 1042;
constexpr const char* kLabelFace = "微软雅黑";
constexpr Colorref kLabelColour = Rgb(255, 181, 81);
constexpr Colorref kWhite = Rgb(255, 255, 255);
constexpr Colorref kBlack = Rgb(0, 0, 0);
constexpr Colorref kFooterColour = Rgb(214, 200, 172);
constexpr const char* kFooterText =
    "抵制不良游戏，拒绝盗版游戏。注意自我保护，谨防受骗上当。适度游戏益脑，沉迷游戏伤身。合理安排时间，享受健"
    "康生活。";
// Every skinned button gets this same backdrop image id, passed to SetButtonImages in
// LayOutControls.
constexpr int kTemplateBackdrop = kBackgroundImage;
// The figures (amount, speed, time left, bars) change several times a second; a listener hears
// them at this pace at most.
constexpr int kFigureAnnounceMs = 3000;

// QString::fromStdString reads the bytes as UTF-8, so every text the workflow passes in must be
// UTF-8.
QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// The free-space line for a folder's filesystem.
std::string FreeSpaceText(const std::string& folder) {
    return FreeSpaceLineText(FreeBytes(folder));
}

// A progress record that is not the size of its struct is passed on as null, which the handlers
// take as "no report".
void ToEngineProgress(OrvexDlg& dlg, const QByteArray& record, int tag) {
    // Any record whose size differs from the struct's becomes null. This includes the empty copy
    // that PostProgress or SendProgress make from a null record.
    const NN_CurlJob* job = nullptr;
    if (static_cast<std::size_t>(record.size()) == sizeof(NN_CurlJob)) {
        // The pointer aims into the caller's QByteArray and lives only for this one handler call.
        job = reinterpret_cast<const NN_CurlJob*>(record.constData());
    }
    dlg.OnEngineProgress(job, tag);
}

// This follows the same rule as ToEngineProgress: only a record exactly sizeof(ProgressBlock) long
// reaches OnExtractProgress as a block.
void ToExtractProgress(OrvexDlg& dlg, const QByteArray& record, int tag) {
    const ProgressBlock* block = nullptr;
    if (static_cast<std::size_t>(record.size()) == sizeof(ProgressBlock)) {
        block = reinterpret_cast<const ProgressBlock*>(record.constData());
    }
    dlg.OnExtractProgress(block, tag);
}

}  // namespace

// The qtbase catalogue is installed at most once. If the load or the install fails, installed
// stays false and a later call tries again.
bool InstallQtTranslations() {
    // The translator is static because installTranslator keeps a pointer to it, so it has to
    // outlive every translated string.
    static QTranslator qtbase;
    static bool installed = false;
    if (installed) {
        return true;
    }
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // QTranslator tries the locale's name forms in turn, such as qtbase_zh_CN and then qtbase_zh,
    // in Qt's translations folder.
    if (!qtbase.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                     folder)) {
        return false;
    }
    installed = QCoreApplication::installTranslator(&qtbase);
    return installed;
}

// An empty or relative proposal gives the home folder. Otherwise the path is walked upward to the
// nearest folder that exists. For example, with "/home/u/Games/Orvex" where only /home/u exists,
// Orvex and then Games fail isDir and /home/u is returned.
QString ChooserStartFolder(const QString& proposed) {
    // cleanPath drops a trailing slash and resolves "..", so each call to path() below really
    // moves one level up.
    QString folder = QDir::cleanPath(proposed);
    if (folder.isEmpty() || QDir::isRelativePath(folder)) {
        return QDir::homePath();
    }
    while (!QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).path();
        // At the root, path() returns the same string, so the loop would never end; a root that is
        // not a folder gives the home folder.
        if (parent == folder) {
            return QDir::homePath();
        }
        folder = parent;
    }
    return folder;
}

COrvexWindow::COrvexWindow(CTranslucentDialog* background, OrvexWindowOptions options)
    : CStandardDialog(kTemplateId, 0x000000, background), m_options(std::move(options)) {
    // Control() looks ids up in this map. An id missing from it gives nullptr, and then Show,
    // Enable and SetText change nothing but still trace.
    m_controls = {
        {ctl::kClose, &m_close},
        {ctl::kMinimize, &m_minimize},
        {ctl::kInstall, &m_install},
        {ctl::kContinue, &m_continue},
        {ctl::kPlay, &m_play},
        {ctl::kPause, &m_pause},
        {ctl::kAgreeBox, &m_agree},
        {ctl::kAgreeLabel, &m_agreeLabel},
        {ctl::kAgreementLink, &m_link},
        {ctl::kBusyPicture, &m_busy},
        {ctl::kBusyText, &m_busyText},
        {ctl::kFolderCaption, &m_folderCaption},
        {kFolderCaption2, &m_folderCaption2},
        {ctl::kFolderBox, &m_folderBox},
        {kFolderBox2, &m_folderBox2},
        {ctl::kBrowse, &m_browse},
        {kBrowse2, &m_browse2},
        {ctl::kFreeSpaceLine, &m_freeSpace},
        {ctl::kMainBar, &m_mainBar},
        {ctl::kExtractBar, &m_extractBar},
        {ctl::kStatusLabel, &m_status},
        {ctl::kAmountLabel, &m_amount},
        {ctl::kSpeedLabel, &m_speed},
        {ctl::kTimeLeftLabel, &m_timeLeft},
    };
    // The bound 4 is the length of kHiddenButtons, and m_unused is filled in the same order.
    for (int i = 0; i < 4; ++i) {
        m_controls[kHiddenButtons[i]] = &m_unused[i];
    }

    // This callback table is handed to OrvexDlg through SetEngineNotify. Workers call post or send
    // with context set to this window, and the static handlers cast it back.
    m_notify.context = this;
    m_notify.post = &COrvexWindow::PostProgress;
    m_notify.send = &COrvexWindow::SendProgress;

    m_dlg = std::make_unique<OrvexDlg>(m_view);
    OrvexDlg* dlg = m_dlg.get();
    // The callback builds a fresh context for each report, so it reads the channel id and OS name
    // as they are at report time. OnInitDialog sets m_osName later, after this constructor. The
    // report settings are copied in now.
    m_reporter = std::make_unique<SignedEventReporter>([dlg, settings = m_options.reports] {
        ReportContext context;
        context.statusFilePath = StatusFilePath();
        context.channelId = dlg->m_channelId;
        context.osName = dlg->m_osName;
        context.settings = settings;
        return context;
    });
    m_dlg->SetEventReporter(m_reporter.get());
    m_dlg->SetEngineNotify(&m_notify);
    ConnectCommands();
    SetUpAccessibility();
}

// The window ends in one of two ways: by ending the whole process, or by the ordinary teardown
// below.
COrvexWindow::~COrvexWindow() {
    if (m_options.endProcessOnDestroy) {
        // The window's end is the process's end; workers still downloading are not waited for.
        hide();
        if (Translucent()) {
            Translucent()->hide();
        }
        // _exit runs no destructors and no atexit handlers, so the temporary folder must be
        // removed here or nothing removes it.
        RemoveMadeTempFolder();
        ::_exit(0);
    }
    // The check timer stops and the OrvexDlg goes inside the destructor body, before any member
    // widget it refers to is destroyed.
    m_checkTimer.stop();
    m_dlg.reset();
}

// Each listed button's clicked signal calls its OrvexDlg handler through a pointer to member.
void COrvexWindow::ConnectCommands() {
    const struct {
        QAbstractButton* button;
        void (OrvexDlg::*handler)();
    } commands[] = {
        {&m_close, &OrvexDlg::OnQuit},          {&m_minimize, &OrvexDlg::OnMinimize},
        {&m_link, &OrvexDlg::OnShowAgreement},  {&m_agree, &OrvexDlg::OnAgreeToggle},
        {&m_browse, &OrvexDlg::OnBrowseFolder}, {&m_install, &OrvexDlg::OnInstall},
        {&m_pause, &OrvexDlg::OnPause},         {&m_continue, &OrvexDlg::OnContinue},
        {&m_play, &OrvexDlg::OnPlay},
    };
    for (const auto& c : commands) {
        // The handler is captured by value, and m_dlg is dereferenced on every click, not when the
        // connection is made.
        connect(c.button, &QAbstractButton::clicked, this,
                [this, handler = c.handler] { (m_dlg.get()->*handler)(); });
    }
    // 1021 to 1024 answer nothing.
    connect(&m_speed, &CSpeedControl::CapChosen, this,
            [this](qint64 bytesPerSecond) { ApplyChosenCap(bytesPerSecond); });
}

// The cap takes effect for this run even if storing it fails; a failure is only logged to stderr.
void COrvexWindow::ApplyChosenCap(std::int64_t bytesPerSecond) {
    // The window owns the choice: the workflow's transfers simply run under whatever cap is set.
    SetRateLimit(bytesPerSecond);
    if (!StoreRateLimit(bytesPerSecond)) {
        std::fprintf(stderr, "orvex: the download cap could not be remembered in %s\n",
                     keystore::StorePath().c_str());
    }
    // The label and the announcement show RateLimit(), so they show whatever value SetRateLimit
    // kept, not necessarily the requested one.
    m_speed.ShowCap(RateLimit());
    m_live.Say(QString::fromStdString("下载限速: " + RateLimitText(RateLimit())), true);
    Trace("cap", ctl::kSpeedLabel, std::to_string(RateLimit()));
}

// Gives controls drawn only as images their names, sets announcement pacing and live-region feeds,
// and fixes the Tab order.
void COrvexWindow::SetUpAccessibility() {
    InstallAccessibleInterfaces();
    // The captions the images show.
    const struct {
        QWidget* control;
        const char* name;
    } names[] = {
        {&m_close, "关闭"},
        {&m_minimize, "最小化"},
        {&m_install, "开始安装"},
        {&m_continue, "继续安装"},
        {&m_play, "开始游戏"},
        {&m_pause, "暂停下载"},
        {&m_agree, "我已阅读用户协议"},
        {&m_link, "用户协议"},
        {&m_folderBox, "安装到"},
        {&m_folderBox2, "安装到"},
        {&m_browse, "选择安装目录"},
        {&m_browse2, "选择安装目录"},
        {&m_mainBar, "下载进度"},
        {&m_extractBar, "解压进度"},
    };
    for (const auto& n : names) {
        // The names are UTF-8 literals, so fromUtf8 decodes them.
        n.control->setAccessibleName(QString::fromUtf8(n.name));
    }
    m_link.SetLinkRole(true);
    // The hidden buttons stay out of focus even if the workflow shows one of them.
    for (CTButton& unused : m_unused) {
        unused.setFocusPolicy(Qt::NoFocus);
    }
    // The braced list must hold one element type, so m_speed, a CSpeedControl, is cast to its
    // CXStatic base.
    for (CXStatic* figure : {&m_amount, static_cast<CXStatic*>(&m_speed), &m_timeLeft}) {
        figure->SetAnnounceInterval(kFigureAnnounceMs);
    }
    for (CBmpProgCtrl* bar : {&m_mainBar, &m_extractBar}) {
        bar->SetAnnounceInterval(kFigureAnnounceMs);
    }
    // The box says what it accepts: its caption and the link beside it.
    m_agree.setAccessibleDescription(QStringLiteral("我已阅读并同意《用户协议》"));
    // Status and amount texts both reach the live region. Status lines pass true as Say's second
    // argument; amount lines use the default.
    m_live.SetInterval(kFigureAnnounceMs);
    connect(&m_status, &CXStatic::TextShown, &m_live,
            [this](const QString& text) { m_live.Say(text, true); });
    connect(&m_amount, &CXStatic::TextShown, &m_live, [this](const QString& text) { m_live.Say(text); });

    // Reading order: top to bottom, left to right (the speed figure's line lies above the large
    // button). The four large buttons share one place and only the one on show takes the focus.
    QWidget* const order[] = {&m_minimize, &m_close,     &m_speed, &m_install, &m_continue,
                              &m_pause,    &m_play,      &m_agree, &m_link,    &m_folderBox2,
                              &m_browse2,  &m_folderBox, &m_browse};
    // Each control is chained to the next one. The i + 1 bound stops at the last pair, so the 13
    // entries make 12 setTabOrder calls.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        setTabOrder(order[i], order[i + 1]);
    }
}

// Returns the first of the four shared-place buttons that is not hidden, checked in this order. If
// all four are hidden, it falls back to m_install.
CTButton& COrvexWindow::MainButton() {
    for (CTButton* button : {&m_install, &m_continue, &m_pause, &m_play}) {
        if (!button->isHidden()) {
            return *button;
        }
    }
    return m_install;
}

// LayOutControls ticks the box before calling this, so at startup the focus goes to the visible
// main button.
void COrvexWindow::FocusFirstControl() {
    if (!m_agree.IsChecked()) {
        m_agree.setFocus(Qt::OtherFocusReason);
    } else {
        MainButton().setFocus(Qt::OtherFocusReason);
    }
}

// The order matters: the configuration and install folder come before LayOutControls, which writes
// them into the controls, and the OS name comes before both the layout's font height and the
// agreement dialog.
bool COrvexWindow::OnInitDialog() {
    CStandardDialog::OnInitDialog();

    const auto icon = FindResource(kIconId, "ICON");
    QPixmap iconPixmap;
    // The icon is set only if the resource exists and decodes. Otherwise m_icon stays null and the
    // minimized paint draws nothing.
    if (!icon.empty() && iconPixmap.loadFromData(icon.data(), static_cast<uint>(icon.size()))) {
        m_icon = QIcon(iconPixmap);
        setWindowIcon(m_icon);
        if (Translucent()) {
            Translucent()->setWindowIcon(m_icon);
        }
    }
    // The surface keeps the installer's own window text; the desktop sees the one window, under
    // the product's name.
    setWindowTitle(QString::fromUtf8(kWindowText));
    window()->setWindowTitle(QString::fromUtf8(kProductName));

    // After a bad configuration, a message is shown and start-up continues with whatever m_config
    // holds.
    if (!LoadConfiguration(ProgramDirectory(), m_dlg->m_config)) {
        ShowMessage("配置文件错误！", "tips");
    }
    // This is set before LayOutControls, which puts it in the folder box and the free-space line.
    g_installFolder = ChooseDefaultInstallFolder(LargestFixedDrive(), m_dlg->m_config.m_installPath);
    // The window the desktop knows: the surface is a child inside it and has no handle of its own.
    WriteLoginHandleValue(static_cast<std::uint32_t>(window()->winId()));

    if (CTranslucentDialog* background = Translucent()) {
        // If the background is not yet on a screen, the primary screen is used. On a 1920x1040
        // work area starting at (0,0), a 1400x700 background moves to (260,170).
        if (QScreen* screen =
                background->screen() ? background->screen() : QGuiApplication::primaryScreen()) {
            const QRect work = screen->availableGeometry();
            background->move(work.left() + (work.width() - background->width()) / 2,
                             work.top() + (work.height() - background->height()) / 2);
        }
    }

    // LayOutControls reads this through LabelFontHeight, and DlgAgreeInfo receives it next.
    m_dlg->m_osName = GetOsName();
    // The agreement page exists only when the options ask for it. ShowAgreement does nothing
    // visible without it.
    if (m_options.agreementDialog) {
        m_agreement = std::make_unique<DlgAgreeInfo>(this);
        m_agreement->SetOsName(Q(m_dlg->m_osName));
        m_agreement->OnInitDialog();
        m_agreement->setGeometry(700, 300, 704, 413);
        m_agreement->hide();
        // Back from the page, the keyboard is where it left.
        connect(m_agreement.get(), &DlgAgreeInfo::Closed, this, [this] {
            activateWindow();
            m_link.setFocus(Qt::OtherFocusReason);
        });
    }

    LayOutControls();
    // The cap the user chose last time holds from the start, for every transfer of this run.
    if (const std::optional<std::int64_t> cap = StoredRateLimit()) {
        SetRateLimit(*cap);
    }
    m_speed.ShowCap(RateLimit());

    // The launch report builds its context directly, not through the reporter's callback, so
    // statusFilePath stays unset.
    ReportContext launch;
    launch.channelId = m_dlg->m_channelId;
    launch.osName = m_dlg->m_osName;
    launch.settings = m_options.reports;
    ReportLaunchEvent(launch, kEventLaunch);
    m_desktop.SetFinishTexts(QStringLiteral("安装完成"),
                             QString::fromStdString(m_dlg->m_config.m_playLnkName));
    // This timer drives FollowDesktop every 500 ms for as long as the window lives.
    m_desktopTimer.start(500, this);
    return true;
}

// Closing on request goes through the same path as the close button.
void COrvexWindow::OnCloseRequest() {
    m_dlg->OnQuit();
}

// "Windows_Xp" gives 14-pixel labels; every other name gives 19.
int COrvexWindow::LabelFontHeight(const std::string& osName) {
    return osName == "Windows_Xp" ? 14 : 19;
}

// Positions are in surface pixels. It ends with the install button shown, the first folder row and
// the free-space line visible, and the second folder row hidden.
void COrvexWindow::LayOutControls() {
    const int fontHeight = LabelFontHeight(m_dlg->m_osName);
    const QString face = QString::fromUtf8(kLabelFace);
    // All labels share one colour, face and height; only the background colour and the text
    // differ.
    auto styleLabel = [&](CXStatic& label, const QRect& place, Colorref background, const char* text) {
        label.setGeometry(place);
        label.SetLabelStyle(kLabelColour, background, face, fontHeight, true);
        label.SetLabelText(QString::fromUtf8(text));
    };
    auto skin = [](CTButton& button, const QRect& place, int normal, int hover, int pressed) {
        button.setGeometry(place);
        button.SetButtonImages(normal, hover, pressed, kTemplateBackdrop, true, 0, 0, true);
    };

    skin(m_close, {1316, 14, 30, 24}, 6042, 6081, 6080);
    skin(m_minimize, {1290, 14, 16, 24}, 6067, 6082, 6083);
    for (CTButton& unused : m_unused) {
        unused.hide();
    }

    // The four main buttons share one rectangle. ChangeMainButton keeps the focus on whichever one
    // is on show.
    skin(m_install, {655, 402, 253, 80}, 6051, 6054, 6052);
    skin(m_continue, {655, 402, 253, 80}, 6043, 6046, 6044);
    skin(m_play, {655, 402, 253, 80}, 6063, 6066, 6064);
    skin(m_pause, {655, 402, 253, 80}, 6059, 6062, 6060);
    // The box and the workflow's m_agreeTicked start ticked together; they have to match.
    m_agree.SetCheckState(1);
    m_dlg->m_agreeTicked.store(true);
    m_agree.setGeometry(700, 482, 39, 31);
    styleLabel(m_agreeLabel, {741, 488, 59, 31}, kWhite, "我已阅读");
    skin(m_link, {807, 490, 53, 29}, 6084, 6084, 6084);

    m_busy.setGeometry(720, 540, 40, 40);
    m_busy.LoadGif(ctl::kBusyPicture, "GIF");
    // Wider than the layout's 70 pixels: "校验文件中..." needs 82 at the label font.
    styleLabel(m_busyText, {775, 540, 100, 40}, kWhite, "");
    // The busy animation is loaded but stopped and hidden until the workflow calls StartAnimation
    // and Show.
    m_busy.StopGif();
    m_busy.hide();
    m_busyText.hide();
    // The check runs only after the workflow calls StartTimer(kCheckTimer).
    m_checkTimer.stop();

    styleLabel(m_folderCaption, {530, 588, 50, 30}, kBlack, "安装到:");
    styleLabel(m_folderCaption2, {523, 586, 57, 30}, kBlack, "安装到:");
    for (QLineEdit* box : {&m_folderBox, &m_folderBox2}) {
        box->setFrame(false);
        // The focused box wears the skin's focus mark.
        box->setStyleSheet(
            QStringLiteral("QLineEdit { background: rgb(24, 18, 30); color: rgb(240, 226, 200); "
                           "padding-left: 4px; font-size: 14px; border: 2px solid rgb(24, 18, 30); }"
                           "QLineEdit:focus { border: 2px solid rgb(255, 181, 81); }"));
    }
    m_folderBox.setGeometry(586, 590, 399, 26);
    m_folderBox2.setGeometry(586, 586, 399, 26);
    skin(m_browse, {986, 571, 64, 64}, 6047, 6050, 6048);
    skin(m_browse2, {986, 567, 64, 64}, 6047, 6050, 6048);
    styleLabel(m_freeSpace, {580, 641, 500, 20}, kBlack, "");

    m_install.show();
    m_pause.hide();
    m_play.hide();
    m_continue.hide();
    // All six folder-row widgets start hidden; the first row is shown again at the end of this
    // method.
    for (QWidget* w : std::initializer_list<QWidget*>{&m_folderCaption, &m_folderBox, &m_browse,
                                                      &m_folderCaption2, &m_folderBox2, &m_browse2}) {
        w->hide();
    }
    m_freeSpace.show();
    m_close.SetTipText(QString());
    m_minimize.SetTipText(QString());
    m_folderBox.setText(Q(g_installFolder));

    for (CBmpProgCtrl* bar : {&m_mainBar, &m_extractBar}) {
        // With a range of 0 to 100, SetBarPos positions read as percentages; each bar starts at 0
        // with empty text.
        bar->SetBarRange(0, 100);
        bar->SetBarPos(0, QString());
    }
    // The 12-pixel main bar covers rows 357 to 368; the 3-pixel extraction bar starts at 370, one
    // pixel below.
    m_mainBar.setGeometry(303, 357, 996, 12);
    m_extractBar.setGeometry(303, 370, 996, 3);
    // Wider than the layout's 110 pixels, up to the amount's label: "网络错误,正在重试" needs 117.
    styleLabel(m_status, {305, 378, 190, 21}, kBlack, "");
    styleLabel(m_amount, {500, 378, 205, 21}, kBlack, "");
    styleLabel(m_speed, {760, 378, 195, 21}, kBlack, "");
    // The speed control keeps its speed text apart from its label text, so it is cleared here on
    // its own.
    m_speed.SetSpeedText(QString());
    styleLabel(m_timeLeft, {990, 378, 209, 21}, kBlack, "");

    // This needs g_installFolder, which OnInitDialog set before the layout.
    m_freeSpace.SetLabelText(Q(FreeSpaceText(g_installFolder)));

    // The picture carries the health notice in a dim colour (3.4:1 against its band); the label
    // writes the same text over it, in the same face, size and place, bright enough to read
    // (above 4.5:1).
    m_footer.setGeometry(0, 694, 1357, 16);
    m_footer.SetLabelStyle(kFooterColour, kBlack, QStringLiteral("WenQuanYi Micro Hei"), -12, false);
    m_footer.SetAlignment(Qt::AlignHCenter);
    m_footer.SetLabelText(QString::fromUtf8(kFooterText));
    m_footer.show();

    m_freeSpace.hide();
    m_folderCaption.show();
    m_folderBox.show();
    m_browse.show();
    m_freeSpace.show();
    // This comes last because MainButton picks by visibility, which is final only now.
    FocusFirstControl();
    update();
}

QWidget* COrvexWindow::Control(int number) const {
    auto it = m_controls.find(number);
    return it == m_controls.end() ? nullptr : it->second;
}

// ---- Painting, pointer and keys ----

void COrvexWindow::paintEvent(QPaintEvent* event) {
    // While either window is minimized, only the icon is painted, centred. With a 32-pixel large
    // icon, it is drawn 16 pixels up and left of the centre.
    if (isMinimized() || (Translucent() && Translucent()->isMinimized())) {
        QPainter painter(this);
        const int side = style()->pixelMetric(QStyle::PM_LargeIconSize);
        const QRect client = rect();
        m_icon.paint(&painter, QRect(client.center() - QPoint(side / 2, side / 2), QSize(side, side)));
        return;
    }
    // The whole surface in the key colour: only the controls and the background window show.
    CStandardDialog::paintEvent(event);
}

void COrvexWindow::mousePressEvent(QMouseEvent* event) {
    QRect band = rect();
    // A QRect's bottom is inclusive. With kDragBandHeight 40, the band is rows 0 to 39.
    band.setBottom(band.top() + kDragBandHeight - 1);
    if (event->button() == Qt::LeftButton && band.contains(event->position().toPoint())) {
        QWindow* handle = window()->windowHandle();
        // The window system's move is tried first. Otherwise the pointer's offset from the window
        // is kept: with the pointer at (500,300) and the window at (400,250), the offset is
        // (100,50), and a move to (600,320) places the window at (500,270).
        if (handle && handle->startSystemMove()) {
            m_ownDrag = false;
        } else {
            m_ownDrag = true;
            m_dragOffset = event->globalPosition().toPoint() - window()->pos();
        }
        event->accept();
        return;
    }
    CStandardDialog::mousePressEvent(event);
}

void COrvexWindow::mouseMoveEvent(QMouseEvent* event) {
    // The window follows the pointer only in a drag tracked by this code, and only while the left
    // button is held.
    if (m_ownDrag && (event->buttons() & Qt::LeftButton)) {
        window()->move(event->globalPosition().toPoint() - m_dragOffset);
        return;
    }
    CStandardDialog::mouseMoveEvent(event);
}

void COrvexWindow::mouseReleaseEvent(QMouseEvent* event) {
    // Only the release that ends such a drag is consumed here.
    if (m_ownDrag && event->button() == Qt::LeftButton) {
        m_ownDrag = false;
        return;
    }
    CStandardDialog::mouseReleaseEvent(event);
}

void COrvexWindow::keyPressEvent(QKeyEvent* event) {
    // Enter and Escape never reach the dialog's own handling, which would close the whole window.
    if (IsEnterKey(event) || IsEscapeKey(event)) {
        event->accept();
        return;
    }
    CStandardDialog::keyPressEvent(event);
}

bool COrvexWindow::eventFilter(QObject* watched, QEvent* event) {
    // Only this window's own controls: message boxes and the agreement page, children of this
    // window, handle their keys themselves.
    auto* widget = qobject_cast<QWidget*>(watched);
    // The filter acts only on this widget and its descendants that share the top-level window.
    if (widget && widget->window() == window() && (widget == this || isAncestorOf(widget))) {
        // This runs first, so Enter on a focused button presses it before the general swallow
        // below.
        if (PressButtonOnEnter(watched, event)) {
            return true;
        }
        // Enter on the speed figure opens its menu, as Space does.
        if (watched == &m_speed && IsEnterKey(event)) {
            // The menu opens once per real press. Repeats and any other matching event types are
            // consumed without opening it.
            if (event->type() == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
                m_speed.OpenMenu();
            }
            event->accept();
            return true;
        }
        // Any other Enter or Escape inside this window stops here.
        if (IsEnterKey(event) || IsEscapeKey(event)) {
            event->accept();
            return true;
        }
    }
    return CStandardDialog::eventFilter(watched, event);
}

void COrvexWindow::closeEvent(QCloseEvent* event) {
    // A close asked for by the user's keyboard or the window manager is ignored; the window ends
    // through its own buttons.
    if (event->spontaneous()) {
        event->ignore();
        return;
    }
    CStandardDialog::closeEvent(event);
}

void COrvexWindow::timerEvent(QTimerEvent* event) {
    // Both timers are checked on each event; the base class sees every timer event too.
    if (event->timerId() == m_checkTimer.timerId()) {
        m_dlg->OnCheckTimer();
    }
    if (event->timerId() == m_desktopTimer.timerId()) {
        FollowDesktop();
    }
    CStandardDialog::timerEvent(event);
}

void COrvexWindow::FollowDesktop() {
    // The state is read with load() because it is an atomic. Downloading or SecondHost counts as
    // downloading, and Finished as done.
    const WorkflowState state = m_dlg->m_phaseState.load();
    const QWidget* background = Translucent();
    // The window is in sight only when one of the two windows is active and neither is minimized;
    // Follow is told the opposite.
    const bool inSight = (isActiveWindow() || (background != nullptr && background->isActiveWindow())) &&
                         !isMinimized() && (background == nullptr || !background->isMinimized());
    m_desktop.Follow(state == WorkflowState::Downloading || state == WorkflowState::SecondHost,
                     state == WorkflowState::Finished, !inSight);
}

// ---- The view, on the window's thread ----

void COrvexWindow::Trace(std::string_view what, int control, std::string_view value) const {
    // Tracing costs nothing without a trace callback. Trace("show", 1047, "1") writes "show 1047
    // 1", and an empty value drops the last space, as in "hide 0".
    if (!m_options.trace) {
        return;
    }
    std::string line(what);
    line += ' ';
    line += std::to_string(control);
    if (!value.empty()) {
        line += ' ';
        line += value;
    }
    m_options.trace(line);
}

void COrvexWindow::ChangeMainButton(QWidget* w, const std::function<void()>& change) {
    const bool mainButton = w == &m_install || w == &m_continue || w == &m_pause || w == &m_play;
    // This is read before the change, because hiding or disabling the focused button moves the
    // focus elsewhere.
    const bool hadFocus = mainButton && w == focusWidget();
    change();
    if (!mainButton) {
        return;
    }
    // The button that takes the place takes the keyboard too, whether the workflow shows it
    // before or after the other goes: Enter, Enter, ... walks an installation from Install to Play.
    const auto canTake = [](const QWidget* b) { return !b->isHidden() && b->isEnabled(); };
    // For example, Install has the focus and the workflow hides it first. With no other button
    // available, the flag is set, and when Pause is shown next, the else branch gives it the
    // focus. If Pause was shown first, this loop finds it at once.
    if (hadFocus && !canTake(w)) {
        m_mainButtonHadFocus = true;
        for (CTButton* next : {&m_install, &m_continue, &m_pause, &m_play}) {
            if (next != w && canTake(next)) {
                m_mainButtonHadFocus = false;
                next->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    } else if (m_mainButtonHadFocus && canTake(w)) {
        m_mainButtonHadFocus = false;
        w->setFocus(Qt::OtherFocusReason);
    }
}

// Show traces even when the id is not mapped, so the trace records each call the workflow makes.
void COrvexWindow::Show(int control, bool visible) {
    if (QWidget* w = Control(control)) {
        ChangeMainButton(w, [w, visible] { w->setVisible(visible); });
    }
    Trace("show", control, visible ? "1" : "0");
}

void COrvexWindow::Enable(int control, bool enabled) {
    if (QWidget* w = Control(control)) {
        ChangeMainButton(w, [w, enabled] { w->setEnabled(enabled); });
    }
    Trace("enable", control, enabled ? "1" : "0");
}

void COrvexWindow::SetText(int control, const std::string& text) {
    QWidget* w = Control(control);
    // The speed control is also a CXStatic, so it is tested first; otherwise the text would go to
    // its label text rather than its speed text.
    if (w == &m_speed) {
        m_speed.SetSpeedText(Q(text));
    } else if (auto* label = qobject_cast<CXStatic*>(w)) {
        label->SetLabelText(Q(text));
    } else if (auto* box = qobject_cast<QLineEdit*>(w)) {
        box->setText(Q(text));
    }
    Trace("text", control, text);
}

// Only the agreement box takes a check state; other ids are only traced.
void COrvexWindow::SetCheck(int control, bool checked) {
    if (control == ctl::kAgreeBox) {
        m_agree.SetCheckState(checked ? 1 : 0);
    }
    Trace("check", control, checked ? "1" : "0");
}

// Ids that are not bars are ignored but still traced.
void COrvexWindow::SetBarPos(int control, int position) {
    if (auto* bar = qobject_cast<CBmpProgCtrl*>(Control(control))) {
        bar->SetBarPos(position);
    }
    Trace("bar", control, std::to_string(position));
}

void COrvexWindow::SetBarStyle(int control, int style) {
    if (auto* bar = qobject_cast<CBmpProgCtrl*>(Control(control))) {
        bar->SetBarMode(style);
        bar->update();
    }
    Trace("barstyle", control, std::to_string(style));
}

// Only the busy picture is animated; other ids do nothing and are not traced.
void COrvexWindow::StartAnimation(int control) {
    if (control == ctl::kBusyPicture) {
        m_busy.PlayGif();
    }
}

void COrvexWindow::StopAnimation(int control) {
    if (control == ctl::kBusyPicture) {
        m_busy.StopGif();
    }
}

// Only kCheckTimer is known. Its ticks reach OnCheckTimer through timerEvent, and other timer ids
// are ignored.
void COrvexWindow::StartTimer(int timer, unsigned periodMs) {
    if (timer == kCheckTimer) {
        m_checkTimer.start(static_cast<int>(periodMs), this);
    }
}

void COrvexWindow::StopTimer(int timer) {
    if (timer == kCheckTimer) {
        m_checkTimer.stop();
    }
}

// Minimizing is posted to the background window. Without one, nothing happens.
void COrvexWindow::Minimize() {
    if (CTranslucentDialog* background = Translucent()) {
        background->PostTranslucentMessage(WM_TRANSLUCENT_MINIMIZE, 0);
    }
}

// The trace is written even when no agreement page was made.
void COrvexWindow::ShowAgreement() {
    if (m_agreement) {
        m_agreement->show();
        m_agreement->raise();
    }
    Trace("agreement", ctl::kAgreementLink, "1");
}

void COrvexWindow::HideWindows() {
    hide();
    if (Translucent()) {
        Translucent()->hide();
    }
    Trace("hide", 0, "");
}

void COrvexWindow::TakeBackKeyboard() {
    // Without a window manager nobody hands the keyboard back when a dialog closes.
    if (isVisible()) {
        activateWindow();
    }
}

// The caller gets true only for an explicit Yes; Escape, Enter and closing the box all answer No.
bool COrvexWindow::AskYesNo(const std::string& text, const std::string& caption) {
    Trace("ask", 0, text);
    QMessageBox box(QMessageBox::Question, Q(caption), Q(text), QMessageBox::Yes | QMessageBox::No, this);
    // The question is whether to stop: Enter (or a hurried Space) keeps the installation going.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    const bool yes = box.exec() == QMessageBox::Yes;
    TakeBackKeyboard();
    return yes;
}

void COrvexWindow::ShowMessage(const std::string& text, const std::string& caption) {
    Trace("message", 0, text);
    QMessageBox box(QMessageBox::NoIcon, Q(caption), Q(text), QMessageBox::Ok, this);
    box.exec();
    TakeBackKeyboard();
}

// A cancelled chooser returns an empty string, which becomes nullopt.
std::optional<std::string> COrvexWindow::ChooseFolder(const std::string& title, const std::string& initial) {
    Trace("choose", 0, initial);
    // The proposed folder is made only by the installation: the chooser opens at the nearest folder
    // of its path that exists (the home folder, say), not wherever the program happens to run.
    const QString chosen = QFileDialog::getExistingDirectory(this, Q(title), ChooserStartFolder(Q(initial)),
                                                             QFileDialog::ShowDirsOnly);
    TakeBackKeyboard();
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    return chosen.toStdString();
}

// Line edits are checked first, then the speed control before plain labels, for the same reason as
// in SetText. Any other id gives an empty string.
std::string COrvexWindow::ReadText(int control) {
    QWidget* w = Control(control);
    if (auto* box = qobject_cast<QLineEdit*>(w)) {
        return box->text().toStdString();
    }
    if (w == &m_speed) {
        return m_speed.SpeedText().toStdString();
    }
    if (auto* label = qobject_cast<CXStatic*>(w)) {
        return label->LabelText().toStdString();
    }
    return {};
}

// ---- Progress messages ----

void COrvexWindow::PostProgress(void* context, unsigned message, const void* record, size_t size, int tag) {
    // A worker calls this without waiting. The window handles the message later on its own thread.
    auto* window = static_cast<COrvexWindow*>(context);
    // The copy travels with the message: the sender's record may be gone when it is handled.
    QByteArray copy(static_cast<const char*>(record), record ? static_cast<qsizetype>(size) : 0);
    QMetaObject::invokeMethod(
        window, [window, message, copy, tag] { window->DeliverProgress(message, copy, tag); },
        Qt::QueuedConnection);
}

void COrvexWindow::SendProgress(void* context, unsigned message, const void* record, size_t size, int tag) {
    // The caller waits until the record has been handled.
    auto* window = static_cast<COrvexWindow*>(context);
    QByteArray copy(static_cast<const char*>(record), record ? static_cast<qsizetype>(size) : 0);
    // On the window's own thread, a blocking queued call would deadlock, so the record is
    // delivered directly.
    if (QThread::currentThread() == window->thread()) {
        window->DeliverProgress(message, copy, tag);
        return;
    }
    // The copy is captured by reference. That works here because the blocking call returns only
    // after the lambda has run, while the local still exists.
    QMetaObject::invokeMethod(
        window, [window, message, &copy, tag] { window->DeliverProgress(message, copy, tag); },
        Qt::BlockingQueuedConnection);
}

void COrvexWindow::DeliverProgress(unsigned message, const QByteArray& record, int tag) {
    // Any message other than these two progress kinds is dropped.
    if (message == WM_ENGINE_PROGRESS) {
        ToEngineProgress(*m_dlg, record, tag);
    } else if (message == WM_EXTRACT_PROGRESS) {
        ToExtractProgress(*m_dlg, record, tag);
    }
}

}  // namespace orvex::ui
