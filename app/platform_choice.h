// Which Qt platform the window runs on. The window is a frameless top-level surface that the
// program places and drags itself (centred, moved from any point of its picture); a Wayland client
// cannot place its top-level surfaces. On a Wayland session the program runs on XWayland (xcb)
// whenever an X display is there, unless the user chose a platform.
#pragma once

#include <functional>
#include <string>

namespace orvex {

struct PlatformEnvironment {
    std::string qpaPlatform;        // QT_QPA_PLATFORM
    std::string waylandDisplay;     // WAYLAND_DISPLAY
    std::string sessionType;        // XDG_SESSION_TYPE
    std::string display;            // DISPLAY
    bool platformArgument = false;  // "-platform" or "--platform" on the command line
};

struct PlatformChoice {
    std::string platform;  // to set as QT_QPA_PLATFORM; "" leaves Qt's own choice
    std::string notice;    // a line for standard error when the program cannot avoid Wayland; "" else
};

// `xReachable` answers whether an X server accepts connections on a DISPLAY value.
PlatformChoice ChoosePlatform(const PlatformEnvironment& env,
                              const std::function<bool(const std::string& display)>& xReachable);

// How long the probe keeps asking a local X server that does not accept yet: a server's first start
// on a fresh machine can take seconds before it listens.
inline constexpr int kXProbePatienceMs = 3000;

// True when the X server of a local DISPLAY (":1", ":1.0", "unix:1") accepts a connection on its
// socket within patienceMs (asked again every 100 ms); a display on another host is taken as
// reachable (Qt says so itself when it is not).
bool XDisplayReachable(const std::string& display, int patienceMs = kXProbePatienceMs);

// Reads the environment and the arguments, sets QT_QPA_PLATFORM when the choice says so and writes
// the notice to standard error. Call before the QApplication is made.
void ApplyPlatformChoice(int argc, char** argv);

}  // namespace orvex
