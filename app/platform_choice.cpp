/*
 * Picks the Qt platform before the QApplication exists. ApplyPlatformChoice gathers four
 * environment variables and any platform argument into a PlatformEnvironment, and ChoosePlatform
 * turns that into a choice. XDisplayReachable is the probe that choice rests on; it reaches
 * ChoosePlatform as a function, so ChoosePlatform itself opens no socket. The only value ever set
 * is QT_QPA_PLATFORM=xcb, and the notice goes straight to file descriptor 2.
 */
#include "app/platform_choice.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace orvex {

namespace {

constexpr auto kXProbeInterval = std::chrono::milliseconds(100);

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool ConnectUnix(const std::string& path, bool abstract) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is zeroed above, so an abstract name's leading zero byte is already in place and
    // the name is copied after it.
    const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a zero byte
    if (path.size() + offset >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    // A file path's length counts its closing zero; an abstract name's does not, since every byte
    // given is part of the name. For /tmp/.X11-unix/X1 (17 bytes) the length is the header plus
    // 18, or the header plus 1 plus 17.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    // Success only shows that something listens there; the socket is closed at once without any X
    // exchange.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

PlatformChoice ChoosePlatform(const PlatformEnvironment& env,
                              const std::function<bool(const std::string& display)>& xReachable) {
    if (!env.qpaPlatform.empty() || env.platformArgument) {
        return {};  // the user's choice stands
    }
    const bool wayland = !env.waylandDisplay.empty() || env.sessionType == "wayland";
    if (!wayland) {
        return {};
    }
    // An empty callback counts as unreachable, which leads to the Wayland notice.
    if (!env.display.empty() && xReachable && xReachable(env.display)) {
        return {"xcb", ""};
    }
    return {"",
            "orvex: Wayland session without a reachable X display (XWayland); the window runs as a "
            "Wayland client, where its two surfaces cannot be placed together"};
}

bool XDisplayReachable(const std::string& display, int patienceMs) {
    // [host]:number[.screen]; "unix" or no host is the local socket.
    const auto colon = display.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string host = display.substr(0, colon);
    std::string number = display.substr(colon + 1);
    // The last colon splits host from number and any screen suffix is cut off: ":1.0" gives host
    // "" and number "1", "unix:1" gives host "unix", ":x" is rejected.
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    if (!host.empty() && host != "unix") {
        return true;
    }
    const std::string socketPath = "/tmp/.X11-unix/X" + number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    for (;;) {
        // Both the file socket and the abstract socket of the same name are tried. The deadline is
        // checked only after a try, so a patience of 0 still asks once, and 3000 ms allows about
        // 30 rounds.
        if (ConnectUnix(socketPath, false) || ConnectUnix(socketPath, true)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kXProbeInterval);
    }
}

void ApplyPlatformChoice(int argc, char** argv) {
    PlatformEnvironment env;
    env.qpaPlatform = Env("QT_QPA_PLATFORM");
    env.waylandDisplay = Env("WAYLAND_DISPLAY");
    env.sessionType = Env("XDG_SESSION_TYPE");
    env.display = Env("DISPLAY");
    // Scanning starts after the program name and accepts the option at any position.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            env.platformArgument = true;
        }
    }
    const PlatformChoice choice =
        ChoosePlatform(env, [](const std::string& display) { return XDisplayReachable(display); });
    if (!choice.platform.empty()) {
        ::setenv("QT_QPA_PLATFORM", choice.platform.c_str(), 1);
    }
    if (!choice.notice.empty()) {
        const std::string line = choice.notice + "\n";
        (void)!::write(2, line.data(), line.size());
    }
}

}  // namespace orvex
