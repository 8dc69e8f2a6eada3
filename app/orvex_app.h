// The application object: the start-up sequence that brings up the installer's window.
#pragma once

#include <QApplication>
#include <QString>
#include <functional>
#include <memory>
#include <string_view>

#include "telemetry/report_settings.h"

namespace orvex {

struct AppSettings {
    ReportSettings reports = BuiltInReportSettings();
    // Sees every command the main window applies (end-to-end tests only).
    std::function<void(std::string_view line)> viewTrace;
};

class OrvexApp {
public:
    // InitInstance's answers besides 0 (the window has closed).
    static constexpr int kSecondInstance = -1;  // another installer runs; it was asked to come forward
    static constexpr int kNoDisplay = -2;       // no window system to show the window on
    // The X window class (and application name), as the desktop entry's StartupWMClass says.
    static constexpr const char* kWindowClass = "orvex";

    explicit OrvexApp(AppSettings settings = {}) : m_settings(std::move(settings)) {}

    // Crash handler, program folder as current folder, single instance "Orvex" (a second start asks
    // the first to come to the front), window system (XWayland rather than Wayland, unless the user
    // chose), a scale at which the window fits the screen, Qt's Chinese texts, skin images, web
    // assets, then the translucent window as the main window, run until it closes. 0 when the
    // window has closed; kSecondInstance or kNoDisplay before any window exists.
    int InitInstance(int& argc, char** argv);

    // The application's message box: the themed box over the main window.
    static int DoMessageBox(const QString& prompt, unsigned type, unsigned helpId);

private:
    AppSettings m_settings;
};

// The application object at a scale at which the skin's window fits the primary screen: the
// user's scale (QT_SCALE_FACTOR, the screen's own) when it fits, else the largest below it that
// does. Loads the shared skin images.
std::unique_ptr<QApplication> MakeFittingApplication(int& argc, char** argv);

// main(): runs the start-up and ends the process: status 1 without a display (after one line on
// standard error), else 0.
int RunOrvexApp(int argc, char** argv, AppSettings settings = {});

}  // namespace orvex
