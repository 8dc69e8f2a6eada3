#include "app/orvex_app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/platform_choice.h"
#include "desktop/desktop_session.h"
#include "platform/crash.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "ui/dlg_message_box.h"
#include "ui/orvex_window.h"
#include "ui/png_resource.h"
#include "ui/translucent_dlg.h"

namespace orvex {

namespace {

// Whether a window system is there to show the window on: Qt's own choice of platform, or a
// display of either kind. Qt itself would end the process with an abort and a crash record.
bool DisplayAvailable(int argc, char** argv) {
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            return true;
        }
    }
    if (!chosen.isEmpty() && !chosen.startsWith("xcb") && !chosen.startsWith("wayland")) {
        return true;  // offscreen, vnc, ...: Qt knows
    }
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    const QByteArray display = qgetenv("DISPLAY");
    if (!wayland.isEmpty() && !chosen.startsWith("xcb")) {
        return true;
    }
    return !display.isEmpty() && XDisplayReachable(display.toStdString());
}

// The factor by which the scale must shrink for the skin's window to fit the primary screen.
double WindowShrink() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QImage* skin = ui::SharedBackground().Image();
    if (screen == nullptr || skin == nullptr) {
        return 1.0;
    }
    const qreal ratio = screen->devicePixelRatio();
    return ui::ShrinkToFit(QSizeF(skin->size()) * ratio, QSizeF(screen->availableGeometry().size()) * ratio);
}

}  // namespace

std::unique_ptr<QApplication> MakeFittingApplication(int& argc, char** argv) {
    // Qt takes its own options out of the arguments; a second start of Qt needs them again. Qt
    // keeps referring to the count and the arguments while it runs.
    static std::vector<std::string> arguments;
    static std::vector<char*> again;
    static int againCount = 0;
    arguments.assign(argv, argv + argc);
    againCount = argc;
    auto application = std::make_unique<QApplication>(argc, argv);
    ui::LoadSharedSkinImages();
    // A window larger than the screen (1,357 x 719 at a scale of 1.5 on a 1920 x 1080 screen) is
    // shown at the largest scale that fits. Qt's scale is fixed when it starts: start it again.
    const double shrink = WindowShrink();
    if (shrink >= 0.999) {
        return application;
    }
    bool ok = false;
    double factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    if (!ok || factor <= 0) {
        factor = 1.0;
    }
    application.reset();
    qputenv("QT_SCALE_FACTOR", QByteArray::number(factor * shrink, 'f', 4));
    again.clear();
    for (std::string& a : arguments) {
        again.push_back(a.data());
    }
    again.push_back(nullptr);
    return std::make_unique<QApplication>(againCount, again.data());
}

int OrvexApp::InitInstance(int& argc, char** argv) {
    InstallCrashHandler();

    // The program's folder becomes the current folder, so that relative names resolve beside the
    // program. The crash record goes there only when the folder is the user's own (a build tree, a
    // copy in the home); a folder of the system's (/usr/bin), even when root runs the program,
    // never receives it: it goes to the user's state folder.
    const std::string directory = ProgramDirectory();
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
        std::fprintf(stderr, "cannot enter the program's folder %s: %s\n", directory.c_str(),
                     std::strerror(errno));
    }
    struct stat folder {};
    SetCrashRecordInCurrentFolder(!directory.empty() && ::stat(directory.c_str(), &folder) == 0 &&
                                  folder.st_uid == ::geteuid() && folder.st_uid != 0);

    // Held until the process ends. A second installer asks the first to come to the front and
    // leaves before it opens a window (or needs a display).
    static std::unique_ptr<SingleInstance> instance;
    instance = std::make_unique<SingleInstance>("Orvex");
    if (!instance->IsFirst()) {
        instance->KnockOnFirst();
        return kSecondInstance;
    }

    ApplyPlatformChoice(argc, argv);
    if (!DisplayAvailable(argc, argv)) {
        std::fputs(
            "orvex: no display to show the installer's window on (neither DISPLAY nor WAYLAND_DISPLAY "
            "reaches one); start it in a desktop session, or install with orvex-headless\n",
            stderr);
        return kNoDisplay;
    }
    // The agreement page's web view shares the window system's GL contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // On Linux the web engine keeps its pages out of the accessibility tree unless told otherwise:
    // a screen reader would meet the agreement page as an empty document. The tree is only built
    // while assistive technology is listening, so this costs nothing without one.
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY")) {
        qputenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1");
    }
    const std::unique_ptr<QApplication> application = MakeFittingApplication(argc, argv);
    // The window class the desktop matches against the desktop entry's StartupWMClass, and the
    // entry itself (its icon and name in docks and task lists; the Wayland app id).
    QCoreApplication::setApplicationName(QString::fromLatin1(kWindowClass));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(desktop::kDesktopEntry));
    ui::InstallQtTranslations();

    QCoreApplication::setOrganizationName(QStringLiteral("Orvex"));
    WriteWebAssets(MakeTempFolder());

    ui::OrvexWindowOptions options;
    options.reports = m_settings.reports;
    options.endProcessOnDestroy = true;
    options.trace = m_settings.viewTrace;
    ui::CTranslucentDlg background(nullptr, [options](ui::CTranslucentDlg* parent) {
        return std::make_unique<ui::COrvexWindow>(parent, options);
    });
    ui::SetMessageBoxOwner(&background);
    // A later start knocks: the window comes to the front, restored if minimised.
    std::unique_ptr<QSocketNotifier> knocks;
    if (const int listening = instance->Listen(); listening >= 0) {
        knocks = std::make_unique<QSocketNotifier>(listening, QSocketNotifier::Read);
        QObject::connect(knocks.get(), &QSocketNotifier::activated, &background, [&background] {
            while (instance->TakeKnock()) {
                background.SendTranslucentMessage(ui::WM_TRANSLUCENT_RESTORE, 0);
            }
        });
    }
    background.DoModal();
    return 0;
}

int OrvexApp::DoMessageBox(const QString& prompt, unsigned type, unsigned helpId) {
    return ui::DoMessageBox(prompt, type, helpId);
}

int RunOrvexApp(int argc, char** argv, AppSettings settings) {
    OrvexApp app(std::move(settings));
    const int result = app.InitInstance(argc, argv);
    // Nothing is torn down in order: workers may still hold the engine. Only the agreement page's
    // folder goes, when it was made in the temporary directory.
    RemoveMadeTempFolder();
    ::_exit(result == OrvexApp::kNoDisplay ? 1 : 0);
}

}  // namespace orvex
