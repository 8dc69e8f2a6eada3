// Progress reports of a block task: when a tick sends, what the report says, and the final report.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "down/progress_report.h"

namespace orvex {
namespace {

struct Delivery {
    ProgressReport report;
    int tag;
    bool posted;
};

// A notify target that records what it receives, as a window would.
class Receiver {
public:
    Receiver() {
        target_.context = this;
        target_.send = [](void* ctx, unsigned message, const void* record, size_t size, int tag) {
            static_cast<Receiver*>(ctx)->Take(message, record, size, tag, false);
        };
        target_.post = [](void* ctx, unsigned message, const void* record, size_t size, int tag) {
            static_cast<Receiver*>(ctx)->Take(message, record, size, tag, true);
        };
    }
    const NN_NotifyTarget* target() const { return &target_; }
    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> guard(mutex_);
        return got_;
    }

private:
    void Take(unsigned message, const void* record, size_t size, int tag, bool posted) {
        ASSERT_EQ(message, WM_ENGINE_PROGRESS);
        ASSERT_EQ(size, sizeof(ProgressReport));
        std::lock_guard<std::mutex> guard(mutex_);
        got_.push_back({*static_cast<const ProgressReport*>(record), tag, posted});
    }
    NN_NotifyTarget target_{};
    std::mutex mutex_;
    std::vector<Delivery> got_;
};

void SetDone(SharedProgress& p, std::int64_t done) {
    std::lock_guard<std::mutex> guard(p.lock);
    p.done = done;
}

TEST(BlockReport, TicksSendWhenBytesArriveOrASampleIsTaken) {
    Receiver receiver;
    SharedProgress progress;
    progress.total = 1000000;
    progress.taskId = 42;
    progress.running = 1;
    ProgressContext ctx;
    ctx.target = receiver.target();
    ctx.progress = &progress;

    struct Tick {
        std::uint32_t now;
        std::int64_t done;
        bool sends;
        double speed;  // checked when the tick sends
        short h, m, s;
    };
    // The first sample measures from tick 0.
    const Tick ticks[] = {
        {500, 0, false, 0, 0, 0, 0},         // no bytes, no sample
        {1001, 0, true, 0, 0, 0, 0},         // sample: speed 0, no time left
        {1500, 0, false, 0, 0, 0, 0},        // nothing new
        {1800, 100000, true, 0, 0, 0, 0},    // bytes arrived, no sample yet
        {2002, 100000, true, 100, 0, 0, 9},  // 100,000 bytes in 1001 ms; 900,000 left
        {2500, 100000, false, 100, 0, 0, 9}, {3003, 100000, true, 0, 0, 0, 0},  // a sample without bytes
    };
    std::size_t expected = 0;
    for (const auto& t : ticks) {
        SetDone(progress, t.done);
        ProgressTimerProc(ctx, t.now);
        auto got = receiver.Deliveries();
        if (t.sends) {
            ++expected;
        }
        ASSERT_EQ(got.size(), expected) << "tick at " << t.now;
        if (!t.sends) {
            continue;
        }
        const ProgressReport& r = got.back().report;
        EXPECT_EQ(got.back().tag, 999);
        EXPECT_FALSE(got.back().posted);
        EXPECT_EQ(r.done, t.done);
        EXPECT_EQ(r.total, 1000000);
        EXPECT_EQ(r.taskId, 42);
        EXPECT_EQ(r.running, 1);
        EXPECT_EQ(r.percent, static_cast<int>(t.done * 100 / 1000000));
        EXPECT_NEAR(r.speed, t.speed, 0.1) << "tick at " << t.now;
        EXPECT_EQ(r.hoursLeft, t.h);
        EXPECT_EQ(r.minutesLeft, t.m);
        EXPECT_EQ(r.secondsLeft, t.s) << "tick at " << t.now;
    }
}

TEST(BlockReport, TimeLeftSplitsIntoHoursMinutesSeconds) {
    Receiver receiver;
    SharedProgress progress;
    progress.total = 10000000000LL;
    ProgressContext ctx;
    ctx.target = receiver.target();
    ctx.progress = &progress;
    ctx.lastSampleTick = 1000;
    SetDone(progress, 2000);  // 2000 bytes in 2000 ms: 1 byte/ms
    ProgressTimerProc(ctx, 3000);
    auto got = receiver.Deliveries();
    ASSERT_EQ(got.size(), 1u);
    // (10,000,000,000 - 2000) bytes at 1 byte/ms = 9,999,998 s = 2777 h 46 min 38 s.
    EXPECT_EQ(got[0].report.hoursLeft, 2777);
    EXPECT_EQ(got[0].report.minutesLeft, 46);
    EXPECT_EQ(got[0].report.secondsLeft, 38);
}

// A crawl over a large remainder gives an estimate beyond any integer: it is bounded to the most
// the fields carry instead of wrapping (or being undefined).
TEST(BlockReport, TimeLeftOfACrawlIsBounded) {
    Receiver receiver;
    SharedProgress progress;
    progress.total = std::int64_t{1} << 62;
    ProgressContext ctx;
    ctx.target = receiver.target();
    ctx.progress = &progress;
    ctx.lastSampleTick = 0;
    SetDone(progress, 4000);  // 4000 bytes in 4,000,000 ms: about 1e18 s for the rest
    ProgressTimerProc(ctx, 4000000);
    auto got = receiver.Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].report.hoursLeft, 32767);
    EXPECT_EQ(got[0].report.minutesLeft, 59);
    EXPECT_EQ(got[0].report.secondsLeft, 59);
}

// A resumed file: what its log found on disk is added once the reports have started, and its
// bytes are no part of the speed; the first sample measures from the reports' start, whatever the
// clock said before.
TEST(BlockReport, TheFirstSampleOfAResumeCountsOnlyThisRunsBytes) {
    constexpr std::int64_t kResumed = 3000000000;
    Receiver receiver;
    SharedProgress progress;
    progress.total = 2 * kResumed;
    ProgressContext ctx;
    std::atomic<std::int32_t> running{0};
    // The timer's own ticks come an hour later: the test's ticks are the only ones.
    ASSERT_TRUE(StartProgressReports(ctx, running, receiver.target(), &progress, 3600000));
    const std::uint32_t start = ctx.lastSampleTick;
    {
        std::lock_guard<std::mutex> guard(progress.lock);
        progress.done += kResumed;
        progress.resumed += kResumed;
    }
    ProgressTimerProc(ctx, start + 500);  // the resumed bytes are reported, with no speed yet
    SetDone(progress, kResumed + 100100);
    ProgressTimerProc(ctx, start + 1001);
    FinishProgressReports(ctx, false);
    auto got = receiver.Deliveries();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].report.done, kResumed);
    EXPECT_EQ(got[0].report.speed, 0);
    EXPECT_EQ(got[0].report.hoursLeft + got[0].report.minutesLeft + got[0].report.secondsLeft, 0);
    EXPECT_NEAR(got[1].report.speed, 100.0, 1e-9) << "100,100 bytes in 1001 ms";
    // 2,999,899,900 bytes left at 100 bytes a millisecond: 29,998.999 s.
    const int left =
        got[1].report.hoursLeft * 3600 + got[1].report.minutesLeft * 60 + got[1].report.secondsLeft;
    EXPECT_EQ(left, 29998);
}

TEST(BlockReport, FinalReportIsPostedAsACopy) {
    struct Case {
        bool complete;
        std::int64_t done;
        int percent;
    };
    for (const Case c : {Case{true, 1000, 100}, Case{false, 400, 40}}) {
        Receiver receiver;
        SharedProgress progress;
        progress.total = 1000;
        progress.taskId = 7;
        ProgressContext ctx;
        std::atomic<std::int32_t> running{0};
        ASSERT_TRUE(StartProgressReports(ctx, running, receiver.target(), &progress, 3600000));
        EXPECT_EQ(running.load(), 1);
        SetDone(progress, 400);
        FinishProgressReports(ctx, c.complete);
        // The record the engine keeps may change after the post; the receiver's copy must not.
        ctx.report.done = -5;
        auto got = receiver.Deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].posted);
        EXPECT_EQ(got[0].tag, 0);
        EXPECT_EQ(got[0].report.running, 0);
        EXPECT_EQ(got[0].report.speed, 0);
        EXPECT_EQ(got[0].report.hoursLeft + got[0].report.minutesLeft + got[0].report.secondsLeft, 0);
        EXPECT_EQ(got[0].report.done, c.done);
        EXPECT_EQ(got[0].report.total, 1000);
        EXPECT_EQ(got[0].report.percent, c.percent);
        EXPECT_EQ(got[0].report.taskId, 7);
    }
}

TEST(BlockReport, TheTimerTicksUntilStopped) {
    Receiver receiver;
    SharedProgress progress;
    progress.total = 1000;
    ProgressContext ctx;
    std::atomic<std::int32_t> running{0};
    ASSERT_TRUE(StartProgressReports(ctx, running, receiver.target(), &progress, 20));
    for (int i = 1; i <= 200 && receiver.Deliveries().size() < 3; ++i) {
        SetDone(progress, i);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FinishProgressReports(ctx, false);
    auto got = receiver.Deliveries();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.back().tag, 0);
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].tag, 999);
    }
    const std::size_t after = got.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(receiver.Deliveries().size(), after) << "no tick after the final report";

    ProgressContext zero;
    EXPECT_FALSE(StartProgressReports(zero, running, receiver.target(), &progress, 0));
}

}  // namespace
}  // namespace orvex
