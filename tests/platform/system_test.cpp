// Crash records, the single-instance guard, the key store and the install places.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/crash.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/keystore.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using test::ReadFile;
using test::TempDir;

// Runs a child that installs the handler in folder and dies of sig; returns its wait status.
int CrashChild(const std::string& folder, int sig, bool inCurrentFolder = true) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0)
            ::_exit(99);
        InstallCrashHandler();
        SetCrashRecordInCurrentFolder(inCurrentFolder);
        if (sig == SIGSEGV) {
            volatile int* p = reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(0x10));
            *p = 1;  // the crash under test
        }
        ::raise(sig);
        ::_exit(98);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(CrashHandler, SecondCrashReplacesRecord) {
    TempDir dir;
    int first = CrashChild(dir.path(), SIGSEGV);
    ASSERT_TRUE(WIFEXITED(first));
    std::string one = ReadFile(dir / "Orvex.dmp");
    EXPECT_NE(one.find("signal: 11 SIGSEGV"), std::string::npos) << one;
    EXPECT_NE(one.find("address: 0x10"), std::string::npos) << one;

    int second = CrashChild(dir.path(), SIGABRT);
    ASSERT_TRUE(WIFEXITED(second));
    std::string two = ReadFile(dir / "Orvex.dmp");
    EXPECT_NE(two.find("signal: 6 SIGABRT"), std::string::npos) << two;
    EXPECT_EQ(two.find("SIGSEGV"), std::string::npos);
    EXPECT_NE(two.find("backtrace:"), std::string::npos);
}

// Deep enough to run out of any thread's stack; its frames stay on the real stack even where the
// address sanitizer would move locals elsewhere.
__attribute__((noinline, no_sanitize("address"))) int Deeper(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) {
        return 0;
    }
    return Deeper(depth + 1) + frame[0];
}

TEST(CrashHandler, StackOverflowOnAWorkerThreadLeavesARecord) {
    if (const char* folder = std::getenv("ORVEX_OVERFLOW_IN")) {
        // The crashing run, in a fresh process (below).
        if (::chdir(folder) != 0)
            ::_exit(99);
        InstallCrashHandler();
        std::thread([] { Deeper(0); }).join();
        ::_exit(98);
    }
    TempDir dir;
    pid_t pid = ::fork();
    if (pid == 0) {
        // The address sanitizer gives each thread an alternate stack of its own; without it, the
        // program's own must be there. The options are read at process start: run this test again.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") + ":use_sigaltstack=0";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        ::setenv("ORVEX_OVERFLOW_IN", dir.path().c_str(), 1);
        ::execl("/proc/self/exe", "platform_test",
                "--gtest_filter=CrashHandler.StackOverflowOnAWorkerThreadLeavesARecord",
                static_cast<char*>(nullptr));
        ::_exit(97);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);
    const std::string record = ReadFile(dir / "Orvex.dmp");
    EXPECT_NE(record.find("signal: 11 SIGSEGV"), std::string::npos) << record;
    EXPECT_NE(record.find("backtrace:"), std::string::npos) << record;
    const auto at = record.find("thread: ");
    ASSERT_NE(at, std::string::npos) << record;
    EXPECT_NE(std::stol(record.substr(at + 8)), static_cast<long>(pid)) << "the worker's own thread id";
}

TEST(CrashHandler, AbortIsRecordedQuietly) {
    TempDir dir;
    int status = CrashChild(dir.path(), SIGABRT);
    ASSERT_TRUE(WIFEXITED(status));  // ended by the handler, not killed by the signal
    EXPECT_NE(ReadFile(dir / "Orvex.dmp").find("SIGABRT"), std::string::npos);
}

TEST(CrashHandler, ReadOnlyProgramFolderRecordsInStateFolder) {
    // /proc/self/ takes no new file, even from root, as a packaged program's folder.
    TempDir dir;
    const char* home = std::getenv("HOME");
    const std::string oldHome = home != nullptr ? home : "";
    for (const char* stateHome : {"state", ""}) {
        SCOPED_TRACE(stateHome);
        if (stateHome[0] != '\0') {
            ::setenv("XDG_STATE_HOME", (dir / stateHome).c_str(), 1);  // made at crash time
        } else {
            ::unsetenv("XDG_STATE_HOME");
            ::setenv("HOME", (dir / "home").c_str(), 1);
        }
        const std::string record =
            dir / (stateHome[0] != '\0' ? "state/orvex/Orvex.dmp" : "home/.local/state/orvex/Orvex.dmp");
        int status = CrashChild("/proc/self/", SIGSEGV);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(ReadFile(record).find("signal: 11 SIGSEGV"), std::string::npos) << record;
    }
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", oldHome.c_str(), 1);
}

TEST(CrashHandler, ASystemProgramFolderNeverTakesTheRecord) {
    // A writable folder, as /usr/bin is to root: the record still goes to the state folder.
    TempDir dir;
    const std::string program = dir / "bin";
    ::mkdir(program.c_str(), 0755);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    const int status = CrashChild(program, SIGABRT, false);
    ::unsetenv("XDG_STATE_HOME");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_FALSE(FileExists(program + "/Orvex.dmp"));
    EXPECT_NE(ReadFile(dir / "state/orvex/Orvex.dmp").find("SIGABRT"), std::string::npos);
}

TEST(SingleInstance, ALaterStartKnocksOnTheFirst) {
    TempDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    {
        SingleInstance first("OrvexKnock");
        ASSERT_TRUE(first.IsFirst());
        SingleInstance second("OrvexKnock");
        ASSERT_FALSE(second.IsFirst());
        EXPECT_FALSE(second.KnockOnFirst()) << "nobody listens yet";
        ASSERT_GE(first.Listen(), 0);
        EXPECT_FALSE(first.TakeKnock());
        EXPECT_TRUE(second.KnockOnFirst());
        EXPECT_TRUE(first.TakeKnock());
        EXPECT_FALSE(first.TakeKnock()) << "one knock, taken once";
        EXPECT_EQ(second.Listen(), -1) << "only the holder listens";
    }
    EXPECT_FALSE(FileExists(dir / "OrvexKnock.raise")) << "the holder takes its socket away";
    // A socket left by a holder that died is taken over by the next.
    orvex::test::WriteFile(dir / "OrvexKnock.raise", "");
    {
        SingleInstance next("OrvexKnock");
        ASSERT_TRUE(next.IsFirst());
        ASSERT_GE(next.Listen(), 0);
        SingleInstance later("OrvexKnock");
        EXPECT_TRUE(later.KnockOnFirst());
    }
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, SecondHolderRefusedAcrossProcesses) {
    TempDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    {
        SingleInstance first("OrvexTest");
        EXPECT_TRUE(first.IsFirst());
        pid_t pid = ::fork();
        if (pid == 0) {
            SingleInstance second("OrvexTest");
            ::_exit(second.IsFirst() ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    SingleInstance again("OrvexTest");  // released with its holder
    EXPECT_TRUE(again.IsFirst());
    ::unsetenv("XDG_RUNTIME_DIR");
}

class KeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
    TempDir dir;
};

TEST_F(KeyStoreTest, ValueWriteNeverCreatesKey) {
    EXPECT_FALSE(keystore::SetDword("SOFTWARE\\Brevant", "PellLoginHandle", 6));
    EXPECT_FALSE(keystore::KeyExists("SOFTWARE\\Brevant"));
    ASSERT_TRUE(keystore::CreateKey("SOFTWARE\\Brevant"));
    EXPECT_TRUE(keystore::SetDword("software\\brevant", "PellLoginHandle", 0xFFFFFFFEu));
    EXPECT_EQ(keystore::GetDword("SOFTWARE\\Brevant", "PellLoginHandle"), 0xFFFFFFFEu);
    EXPECT_TRUE(keystore::SetString("SOFTWARE\\Brevant", "Aldmoor", " /home/u/Games/Aldmoor "));
    EXPECT_EQ(keystore::GetString("SOFTWARE\\Brevant", "Aldmoor"), " /home/u/Games/Aldmoor ");
    EXPECT_FALSE(keystore::GetDword("SOFTWARE\\Brevant", "Aldmoor").has_value());  // types differ
    EXPECT_EQ(keystore::StorePath(), dir.path() + "/orvex/keystore.ini");
}

constexpr std::uint64_t GB = 1ull << 30;

struct DriveCase {
    const char* name;
    std::vector<Place> places;
    const char* expected;
};

TEST(LargestFixedDrive, SelectionRules) {
    const DriveCase cases[] = {
        {"ties_keep_first",
         {{"/c/", PlaceKind::Fixed, static_cast<std::uint64_t>(40.9 * GB)},
          {"/d/", PlaceKind::Fixed, static_cast<std::uint64_t>(40.2 * GB)}},
         "/c/"},
        {"strictly_greater_wins",
         {{"/c/", PlaceKind::Fixed, 40 * GB}, {"/d/", PlaceKind::Fixed, 41 * GB}},
         "/d/"},
        {"below_one_gigabyte_is_nothing", {{"/c/", PlaceKind::Fixed, GB - 1}}, ""},
        {"removable_first_does_not_stop",
         {{"/media/usb/", PlaceKind::Removable, 900 * GB}, {"/home/u/", PlaceKind::Fixed, 5 * GB}},
         "/home/u/"},
        {"failed_query_skipped",
         {{"/c/", PlaceKind::Fixed, std::nullopt}, {"/d/", PlaceKind::Fixed, 2 * GB}},
         "/d/"},
        {"none", {}, ""},
        // Megabytes are a 32-bit figure: 4 PiB + 3 GiB wraps to 3 GiB.
        {"megabyte_wrap",
         {{"/c/", PlaceKind::Fixed, (4096ull << 40) + 3 * GB}, {"/d/", PlaceKind::Fixed, 4 * GB}},
         "/d/"},
    };
    for (const DriveCase& c : cases) {
        EXPECT_EQ(LargestFixedDrive(c.places), c.expected) << c.name;
    }
}

TEST(SystemPlaces, HomeComesFirst) {
    auto places = SystemPlaces();
    ASSERT_FALSE(places.empty());
    std::string home = std::getenv("HOME");
    EXPECT_EQ(places.front().root, home.back() == '/' ? home : home + "/");
    for (const Place& p : places) {
        EXPECT_EQ(p.root.back(), '/');
    }
}

// Which folders may be the root of the default install folder: never one that another user can
// write (they could make the install path first and plant links in it), unless it is inside the
// user's own home.
TEST(SafeDefaultRoot, SharedFoldersAreNeverADefault) {
    TempDir dir;
    const std::string home = dir / "home";
    struct Row {
        const char* name;
        std::string path;
        mode_t mode;
        bool otherOwner;  // owned by another user (needs root to arrange)
        bool expected;
    };
    const Row rows[] = {
        {"private, the user's", dir / "private", 0755, false, true},
        {"world-writable with the sticky bit, like /var/tmp", dir / "sticky", 01777, false, false},
        {"world-writable, like a shared /data", dir / "shared", 0777, false, false},
        {"writable by its group", dir / "group", 0775, false, false},
        {"another user's", dir / "theirs", 0755, true, false},
        {"world-writable inside the home", home + "/open", 0777, false, true},
    };
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    for (const Row& r : rows) {
        ASSERT_EQ(::mkdir(r.path.c_str(), 0700), 0) << r.name;
        ASSERT_EQ(::chmod(r.path.c_str(), r.mode), 0) << r.name;
        if (r.otherOwner) {
            if (::geteuid() != 0) {
                continue;  // only the administrator can give a folder away
            }
            ASSERT_EQ(::chown(r.path.c_str(), 65534, 65534), 0) << r.name;
        }
        EXPECT_EQ(SafeDefaultRoot(r.path, home, ::geteuid()), r.expected) << r.name;
    }
    ASSERT_EQ(::symlink((dir / "private").c_str(), (dir / "link").c_str()), 0);
    EXPECT_FALSE(SafeDefaultRoot(dir / "link", home, ::geteuid())) << "a link to a private folder";
    EXPECT_FALSE(SafeDefaultRoot(dir / "missing", home, ::geteuid()));
}

// A world-writable mount listed before a private one of the same filesystem used to be kept (the
// first of a filesystem wins) and chosen as the default; now the private one is.
TEST(SystemPlaces, AWorldWritableMountIsNoPlace) {
    TempDir dir;
    const std::string shared = dir / "data";
    const std::string mine = dir / "disk";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
    ASSERT_TRUE(test::WriteFile(
        dir / "mounts", "/dev/vdb1 " + shared + " ext4 rw 0 0\n/dev/vdb2 " + mine + " ext4 rw 0 0\n"));
    const auto places = SystemPlacesFrom(dir / "mounts", nullptr);
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(places[0].root, mine + "/");
    // Inside the home the same folder is the user's own business.
    const auto inHome = SystemPlacesFrom(dir / "mounts", dir.path().c_str());
    ASSERT_FALSE(inHome.empty());
    EXPECT_EQ(inHome[0].root, dir.path());
}

TEST(FreeGigabytes, QueryRulesAndRetry) {
    int calls = 0;
    SetFreeSpaceQuery([&](const std::string&) -> std::optional<std::uint64_t> {
        ++calls;
        return 15 * GB + GB / 2;
    });
    EXPECT_EQ(FreeGigabytes("/x/y"), 15u);
    EXPECT_EQ(calls, 1);

    calls = 0;
    SetFreeSpaceQuery([&](const std::string&) -> std::optional<std::uint64_t> {
        return ++calls == 1 ? std::nullopt : std::optional<std::uint64_t>(20 * GB);
    });
    EXPECT_EQ(FreeGigabytes("/x"), 20u);  // the second ask answers
    EXPECT_EQ(calls, 2);

    SetFreeSpaceQuery([](const std::string&) { return std::optional<std::uint64_t>(); });
    EXPECT_EQ(FreeGigabytes("/x"), 0u);
    SetFreeSpaceQuery({});
}

TEST(FreeGigabytes, NearestExistingFolder) {
    TempDir dir;
    auto direct = StatvfsFreeBytes(dir.path());
    auto nested = StatvfsFreeBytes(dir / "not/made/yet");
    ASSERT_TRUE(direct && nested);
    EXPECT_NEAR(static_cast<double>(*direct), static_cast<double>(*nested), 64.0 * 1024 * 1024);
    EXPECT_TRUE(StatvfsFreeBytes("relative/none").has_value());
}

}  // namespace
}  // namespace orvex
