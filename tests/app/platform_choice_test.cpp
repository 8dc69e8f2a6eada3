// The window system the program asks Qt for: XWayland on a Wayland session whenever an X display
// answers, the user's own choice always, and a line on standard error when it must stay on Wayland.
#include "app/platform_choice.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace orvex {
namespace {

TEST(PlatformChoice, Table) {
    struct Row {
        const char* name;
        PlatformEnvironment env;
        bool xAnswers;
        const char* platform;
        bool notice;
    };
    auto env = [](const char* qpa, const char* wayland, const char* session, const char* display,
                  bool argument = false) {
        PlatformEnvironment e;
        e.qpaPlatform = qpa;
        e.waylandDisplay = wayland;
        e.sessionType = session;
        e.display = display;
        e.platformArgument = argument;
        return e;
    };
    const Row rows[] = {
        {"Wayland session with XWayland", env("", "wayland-0", "wayland", ":0"), true, "xcb", false},
        {"Wayland socket only, no session type", env("", "wayland-1", "", ":1"), true, "xcb", false},
        {"session type only", env("", "", "wayland", ":0"), true, "xcb", false},
        {"Wayland without any X display", env("", "wayland-0", "wayland", ""), false, "", true},
        {"Wayland, X display named but not answering", env("", "wayland-0", "wayland", ":7"), false, "",
         true},
        {"user chose Wayland", env("wayland", "wayland-0", "wayland", ":0"), true, "", false},
        {"user chose offscreen", env("offscreen", "wayland-0", "wayland", ":0"), true, "", false},
        {"user passed -platform", env("", "wayland-0", "wayland", ":0", true), true, "", false},
        {"X11 session", env("", "", "x11", ":0"), true, "", false},
        {"no display at all", env("", "", "", ""), false, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string asked;
        const PlatformChoice choice = ChoosePlatform(row.env, [&](const std::string& display) {
            asked = display;
            return row.xAnswers;
        });
        EXPECT_EQ(choice.platform, row.platform);
        EXPECT_EQ(!choice.notice.empty(), row.notice) << choice.notice;
        if (choice.platform == std::string("xcb")) {
            EXPECT_EQ(asked, row.env.display) << "the display itself was tried";
        }
    }
}

// Listens on fd where a local X server of this display number does: the abstract socket name.
bool ListenAsDisplay(int fd, int number) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 && ::listen(fd, 4) == 0;
}

// A local X server is found by its socket, as XWayland publishes it (abstract name and file).
TEST(PlatformChoice, LocalDisplayIsReachableOnlyWhileItsSocketListens) {
    const int number = 5000 + static_cast<int>(::getpid() % 20000);
    const std::string display = ":" + std::to_string(number);
    EXPECT_FALSE(XDisplayReachable(display, 0));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ListenAsDisplay(fd, number));
    EXPECT_TRUE(XDisplayReachable(display));
    EXPECT_TRUE(XDisplayReachable(display + ".0"));
    EXPECT_TRUE(XDisplayReachable("unix" + display));
    ::close(fd);
    EXPECT_FALSE(XDisplayReachable(display, 0));
    for (const char* bad : {"", "0", ":", ":x", "host"}) {
        EXPECT_FALSE(XDisplayReachable(bad)) << bad;
    }
}

// A server that starts listening a second after the probe begins (a fresh machine's first start)
// is found; one that never listens is given up within the probe's patience.
TEST(PlatformChoice, TheProbeWaitsForAServerThatIsSlowToListen) {
    const int number = 25000 + static_cast<int>(::getpid() % 20000);
    const std::string display = ":" + std::to_string(number);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    std::thread server([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_TRUE(ListenAsDisplay(fd, number));
    });
    EXPECT_TRUE(XDisplayReachable(display));
    server.join();
    ::close(fd);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(XDisplayReachable(display));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::milliseconds(kXProbePatienceMs + 2000));
}

}  // namespace
}  // namespace orvex
