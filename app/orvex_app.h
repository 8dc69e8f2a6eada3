// The application object: the start-up sequence that brings up the installer's window.
#pragma once

#include <QString>
#include <functional>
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
    explicit OrvexApp(AppSettings settings = {}) : m_settings(std::move(settings)) {}

    // Crash handler, program folder as current folder, window system (XWayland rather than Wayland,
    // unless the user chose), single instance "Orvex",
    // skin images, web assets, then the translucent window as the main window, run until it
    // closes. 0 when the window has closed; -1 for a second instance, before any window exists.
    int InitInstance(int& argc, char** argv);

    // The application's message box: the themed box over the main window.
    static int DoMessageBox(const QString& prompt, unsigned type, unsigned helpId);

private:
    AppSettings m_settings;
};

// main(): runs the start-up and ends the process with status 0 whatever it returned, as the
// installer always ends.
int RunOrvexApp(int argc, char** argv, AppSettings settings = {});

}  // namespace orvex
