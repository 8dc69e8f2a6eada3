#include "app/orvex_app.h"

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <memory>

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

int OrvexApp::InitInstance(int& argc, char** argv) {
    InstallCrashHandler();

    // The program's folder becomes the current folder, so that relative names (the crash record
    // "Orvex.dmp") resolve beside the program. It may be read-only (a package under /usr), so nothing
    // else is written relative to it, and the crash record then goes to the user's state folder.
    const std::string directory = ProgramDirectory();
    if (!directory.empty()) {
        (void)::chdir(directory.c_str());
    }

    ApplyPlatformChoice(argc, argv);
    // The agreement page's web view shares the window system's GL contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    // Ties the windows to the installed desktop entry (its icon and name in docks and task lists).
    QGuiApplication::setDesktopFileName(QString::fromLatin1(desktop::kDesktopEntry));

    // Held until the process ends; a second installer leaves silently before any window exists.
    static std::unique_ptr<SingleInstance> instance;
    instance = std::make_unique<SingleInstance>("Orvex");
    if (!instance->IsFirst()) {
        return -1;
    }

    ui::LoadSharedSkinImages();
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
    background.DoModal();
    return 0;
}

int OrvexApp::DoMessageBox(const QString& prompt, unsigned type, unsigned helpId) {
    return ui::DoMessageBox(prompt, type, helpId);
}

int RunOrvexApp(int argc, char** argv, AppSettings settings) {
    OrvexApp app(std::move(settings));
    app.InitInstance(argc, argv);
    // Nothing is torn down in order: workers may still hold the engine. Only the agreement page's
    // folder goes, when it was made in the temporary directory.
    RemoveMadeTempFolder();
    ::_exit(0);
}

}  // namespace orvex
