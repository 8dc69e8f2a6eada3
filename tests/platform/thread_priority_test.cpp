// The background priority of the installer's heavy local work: the thread that runs it and every
// thread it starts are nicer and at the lowest best-effort I/O level; the caller is left as it was;
// a thread that someone already made nicer, or put in the idle I/O class, is never raised.
#include "platform/thread_priority.h"

#include <gtest/gtest.h>
#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace orvex {
namespace {

constexpr int kBackgroundIo = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, kBackgroundIoLevel);

struct Observed {
    int nice = -100;
    int io = -100;
};

Observed Now() {
    return {ThisThreadNice(), ThisThreadIoPriority()};
}

TEST(ThreadPriority, TheBodyAndTheThreadsItStartsRunLowerTheCallerDoesNot) {
    const Observed before = Now();
    Observed body;
    Observed started;
    RunAtBackgroundPriority([&] {
        body = Now();
        std::thread([&] { started = Now(); }).join();
    });
    EXPECT_GE(body.nice, kBackgroundNice);
    EXPECT_EQ(body.io, kBackgroundIo) << std::hex << body.io;
    // 7-Zip's decoding threads start like this one: they take their creator's priorities.
    EXPECT_EQ(started.nice, body.nice);
    EXPECT_EQ(started.io, kBackgroundIo) << std::hex << started.io;
    const Observed after = Now();
    EXPECT_EQ(after.nice, before.nice);
    EXPECT_EQ(after.io, before.io);
}

// A thread that starts out nicer than the background level, or in the idle I/O class, keeps what it
// has: lowering never raises a priority.
TEST(ThreadPriority, NeverRaisesAThreadThatIsAlreadyLower) {
    struct Row {
        const char* what;
        int nice;  // set before lowering
        int io;    // set before lowering; -1 leaves it
        int expectedNice;
        int expectedIo;
    };
    const Row rows[] = {
        {"normal thread", 0, -1, kBackgroundNice, kBackgroundIo},
        {"nicer than the background level", 15, -1, 15, kBackgroundIo},
        {"best effort at a higher level", 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 2), kBackgroundNice,
         kBackgroundIo},
        {"idle I/O class", 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), kBackgroundNice,
         IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Observed seen;
        bool prepared = true;
        std::thread([&] {
            const auto tid = static_cast<int>(::syscall(SYS_gettid));
            prepared = ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), row.nice) == 0 &&
                       (row.io < 0 || ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, row.io) == 0);
            LowerThisThreadPriority();
            seen = Now();
        }).join();
        ASSERT_TRUE(prepared);
        EXPECT_EQ(seen.nice, row.expectedNice);
        EXPECT_EQ(seen.io, row.expectedIo) << std::hex << seen.io;
    }
}

}  // namespace
}  // namespace orvex
