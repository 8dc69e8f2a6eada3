// The installer program itself: a second start while another installer holds the instance guard
// ends at once, quietly, before it shows anything or writes its web assets; without the guard held
// the same start goes on into its start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/instance.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;
using orvex::test::TempDir;

// A runtime folder as the session gives one: private to the user.
std::string RuntimeFolder(const TempDir& dir) {
    const std::string run = dir / "run";
    ::mkdir(run.c_str(), 0700);
    ::chmod(run.c_str(), 0700);
    return run;
}

// Starts the installer with its runtime, home and temporary folders in `dir`, output to dir/out.
pid_t StartInstaller(const TempDir& dir) {
    const std::string out = dir / "out.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + RuntimeFolder(dir),
                                    "HOME=" + dir.path(),        "XDG_CONFIG_HOME=" + dir / "config",
                                    "TMPDIR=" + dir.path(),      "PATH=/usr/bin:/bin"};
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("ASAN_OPTIONS=", 0) == 0 || v.rfind("LSAN_OPTIONS=", 0) == 0 ||
            v.rfind("UBSAN_OPTIONS=", 0) == 0) {
            env.push_back(v);
        }
    }
    std::vector<char*> envp;
    for (auto& v : env) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    std::string program = ORVEX_APP_BINARY;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

TEST(SingleInstance, ASecondInstallerEndsAtOnceWithoutWindowOrOutput) {
    TempDir dir;
    setenv("XDG_RUNTIME_DIR", RuntimeFolder(dir).c_str(), 1);
    SingleInstance first("Orvex");
    ASSERT_TRUE(first.IsFirst());

    const auto started = Clock::now();
    const pid_t pid = StartInstaller(dir);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(test::WaitChildOrKill(pid, std::chrono::seconds(20)), 0);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(orvex::test::ReadFile(dir / "out.txt"), "");
    EXPECT_FALSE(
        FileExists(RuntimeFolder(dir) + "/Aldmoor/agreement.html"));  // start-up stopped before its assets
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, WithoutAnotherInstallerTheStartGoesOn) {
    TempDir dir;
    const pid_t pid = StartInstaller(dir);
    ASSERT_GT(pid, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!FileExists(RuntimeFolder(dir) + "/Aldmoor/agreement.html") && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(FileExists(RuntimeFolder(dir) + "/Aldmoor/agreement.html"));
    test::StopChild(pid, SIGKILL, std::chrono::seconds(5));
}

}  // namespace
}  // namespace orvex
