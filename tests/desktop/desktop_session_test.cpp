// The sleep inhibitor and the finish notification against private buses: one dbus-daemon stands for
// the system bus, another for the session bus, and a fake service on them records every call.
#include "desktop/desktop_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace orvex::desktop {
namespace {

using test::TempDir;

// A child process, killed and reaped when the object goes.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Starts "dbus-daemon --session" and answers its address, or "" when it cannot start.
std::string StartBus(Child& child) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    child.pid = ::fork();
    if (child.pid == 0) {
        ::dup2(out[1], 1);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
        address += c;
    }
    ::close(out[0]);
    return address;
}

// Runs the event loop until done() holds; false after 30 s (a loaded machine, not a slow bus).
bool WaitFor(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 30'000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ::usleep(10'000);
    }
    return true;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class DesktopSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) {
            ORVEX_SKIP_WITHOUT("dbus-daemon is not installed (scripts/install-deps.sh installs it)");
        }
        const std::string system = StartBus(systemBus);
        const std::string session = StartBus(sessionBus);
        ASSERT_FALSE(system.empty());
        ASSERT_FALSE(session.empty());
        // Read by Qt at the first connection, which comes after this.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
        fake.pid = ::fork();
        if (fake.pid == 0) {
            ::execl(ORVEX_FAKE_DESKTOP_BUS, ORVEX_FAKE_DESKTOP_BUS, log.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(WaitFor([&] { return Log().find("ready") != std::string::npos; })) << "fake service";
    }

    std::string Log() const { return test::ReadFile(log); }
    bool Logged(const std::string& what, int times = 1) const {
        return WaitFor([&] { return Count(Log(), what) >= times; });
    }

    int argc = 1;
    char arg0[8] = "test";
    char* argv[2] = {arg0, nullptr};
    QCoreApplication app{argc, argv};
    TempDir dir;
    std::string log = dir / "calls.log";
    Child systemBus, sessionBus, fake;
};

TEST_F(DesktopSessionTest, InhibitorHeldWhileDownloadingAndReleasedOnPauseAndFinish) {
    DesktopSession session;
    session.Follow(true, false, false);
    ASSERT_TRUE(Logged("Inhibit sleep|Aldmoor installer|Downloading the game|block")) << Log();
    ASSERT_TRUE(WaitFor([&] { return session.HoldsInhibitor(); }));
    session.Follow(true, false, false);  // still downloading: nothing new
    // Pause (an error pauses as well).
    session.Follow(false, false, false);
    EXPECT_FALSE(session.HoldsInhibitor());
    ASSERT_TRUE(Logged("Released")) << Log();
    // Continue, then the finish with the window in view: released, and no notification.
    session.Follow(true, false, false);
    ASSERT_TRUE(Logged("Inhibit sleep", 2)) << Log();
    ASSERT_TRUE(WaitFor([&] { return session.HoldsInhibitor(); }));
    session.Follow(false, true, false);
    ASSERT_TRUE(Logged("Released", 2)) << Log();
    EXPECT_EQ(Count(Log(), "Inhibit"), 2) << Log();
    EXPECT_EQ(Count(Log(), "Notify"), 0) << Log();
}

TEST_F(DesktopSessionTest, FinishOutOfSightNotifiesOnce) {
    DesktopSession inView;
    inView.Follow(true, false, false);
    inView.Follow(false, true, false);
    DesktopSession minimised;
    minimised.SetFinishTexts(QStringLiteral("安装完成"), QStringLiteral("奥德摩尔：远征"));
    minimised.Follow(true, false, true);
    minimised.Follow(false, true, true);
    minimised.Follow(false, true, true);  // polled again while finished
    ASSERT_TRUE(Logged("Notify")) << Log();
    // A later call on the same bus arrives after any earlier one: one more inhibitor round trip
    // shows that no second notification was on its way.
    DesktopSession later;
    later.Follow(true, false, false);
    ASSERT_TRUE(Logged("Inhibit sleep", 3)) << Log();
    later.Follow(false, false, false);
    ASSERT_TRUE(Logged("Released", 3)) << Log();
    minimised.Follow(false, true, true);
    QCoreApplication::processEvents();
    EXPECT_EQ(Count(Log(), "Notify"), 1) << Log();
    EXPECT_NE(
        Log().find(
            "Notify Aldmoor installer|example.aldmoor.Orvex|安装完成|奥德摩尔：远征|example.aldmoor.Orvex"),
        std::string::npos)
        << Log();
}

TEST_F(DesktopSessionTest, PauseBeforeTheAnswerDropsTheLock) {
    DesktopSession session;
    session.Follow(true, false, false);
    session.Follow(false, false, false);  // before any event is processed: the answer is still on its way
    ASSERT_TRUE(Logged("Released")) << Log();
    EXPECT_FALSE(session.HoldsInhibitor());
}

TEST(DesktopSessionNoBus, DoesNothingWithoutBuses) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orvex-system-bus", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvex-session-bus", 1);
    int argc = 1;
    char arg0[8] = "test";
    char* argv[2] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    DesktopSession session;
    session.Follow(true, false, true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(session.HoldsInhibitor());
    session.Follow(false, true, true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(session.HoldsInhibitor());
}

}  // namespace
}  // namespace orvex::desktop
