/*
 * Drives a block task's progress reports. StartProgressReports stores the target and the shared
 * counters, then starts a PeriodicTimer whose thread calls ProgressTimerProc once per interval.
 * Each tick copies SharedProgress into ctx.report under its lock, updates the speed and time-left
 * figures, and sends the report. FinishProgressReports stops that thread before it posts the final
 * report, so no tick can touch ctx.report at the same time. The timer's procedure holds ctx by
 * reference, so ctx must outlive the timer.
 */
#include "down/progress_report.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace orvex {

static_assert(sizeof(int) == 4 && sizeof(short) == 2 && sizeof(long long) == 8,
              "ProgressReport fields have fixed widths");

bool PeriodicTimer::Start(unsigned intervalMs, std::function<void()> proc) {
    // Joins any earlier thread before thread_ is assigned again, since assigning to a joinable
    // std::thread calls std::terminate.
    Stop();
    if (intervalMs == 0) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Stop above left stopping_ true, and the new thread would exit at once without this
        // reset.
        stopping_ = false;
    }
    try {
        thread_ = std::thread([this, intervalMs, proc = std::move(proc)] {
            using Clock = std::chrono::steady_clock;
            const auto period = std::chrono::milliseconds(intervalMs);
            auto next = Clock::now() + period;
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait returns false on timeout, which runs a tick; it returns true only once Stop
            // sets stopping_ and notifies.
            while (!cv_.wait_until(lock, next, [this] { return stopping_; })) {
                // The lock is released while proc runs, so Stop can set stopping_ without waiting
                // for a slow receiver.
                lock.unlock();
                proc();
                lock.lock();
                next += period;
                const auto now = Clock::now();
                // Example with a 500 ms period and a tick taking 1200 ms: next is t0+1000 but now
                // is t0+1700, so next becomes t0+2200.
                if (next <= now) {
                    // Ticks missed while the receiver was busy are dropped.
                    next = now + period;
                }
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PeriodicTimer::Stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool StartProgressReports(ProgressContext& ctx, std::atomic<std::int32_t>& taskRunning,
                          const NN_NotifyTarget* target, SharedProgress* progress, unsigned intervalMs) {
    ctx.target = target;
    ctx.progress = progress;
    taskRunning = 1;
    {
        std::lock_guard<std::mutex> guard(progress->lock);
        progress->running = 1;
        // The baseline leaves out the bytes a resume found, so the first speed sample counts only
        // bytes fetched in this run.
        ctx.bytesAtLastSample = progress->done - progress->resumed;
    }
    // The first sample measures from here, not from tick 0.
    ctx.lastSampleTick = GetTickCount32();
    return ctx.timer.Start(intervalMs, [&ctx] { ProgressTimerProc(ctx, GetTickCount32()); });
}

void ProgressTimerProc(ProgressContext& ctx, std::uint32_t now) {
    ProgressReport& r = ctx.report;
    std::int64_t fetched = 0;  // by this run: the bytes a resume found on disk are no speed
    {
        std::lock_guard<std::mutex> guard(ctx.progress->lock);
        r.running = ctx.progress->running;
        r.percent = ctx.progress->percent;
        r.done = ctx.progress->done;
        r.total = ctx.progress->total;
        r.taskId = ctx.progress->taskId;
        fetched = ctx.progress->done - ctx.progress->resumed;
    }
    bool sampled = false;
    // Unsigned subtraction keeps the elapsed time right when the 32-bit tick count wraps.
    const std::uint32_t elapsed = now - ctx.lastSampleTick;
    if (elapsed > 1000) {
        // Speed is in bytes per millisecond: 3,000,000 more bytes over 1500 ms gives 2000.
        r.speed = static_cast<double>(fetched - ctx.bytesAtLastSample) / static_cast<double>(elapsed);
        if (r.speed > -1e-6 && r.speed < 1e-6) {
            r.hoursLeft = r.minutesLeft = r.secondsLeft = 0;
        } else {
            // A crawl (or a count that went backwards) gives an estimate that no integer holds;
            // it is bounded to what the report's fields can carry.
            constexpr double kMostSeconds = 32767.0 * 3600 + 3599;
            // Remaining bytes divided by bytes per ms gives milliseconds, and dividing by 1000
            // gives seconds: 20,000,000 bytes at 2000 gives 10 s.
            const double estimate = static_cast<double>(r.total - r.done) / r.speed / 1000.0;
            const auto s = static_cast<unsigned>(estimate > 0 ? std::min(estimate, kMostSeconds) : 0.0);
            // For example, 3725 s becomes 1 h, 2 min and 5 s.
            r.hoursLeft = static_cast<short>(s / 3600);
            r.minutesLeft = static_cast<short>((s % 3600) / 60);
            r.secondsLeft = static_cast<short>(s % 60);
        }
        ctx.bytesAtLastSample = fetched;
        ctx.lastSampleTick = now;
        sampled = true;
    }
    if (r.done != ctx.bytesAtLastReport || sampled) {
        ctx.bytesAtLastReport = r.done;
        // This replaces the copied percent and truncates it; a total of 0 gives 0.
        r.percent = r.total > 0
                        ? static_cast<int>(static_cast<double>(r.done) / static_cast<double>(r.total) * 100.0)
                        : 0;
        if (ctx.target != nullptr && ctx.target->send != nullptr) {
            ctx.target->send(ctx.target->context, WM_ENGINE_PROGRESS, &r, sizeof r, kProgressTag);
        }
    }
}

void FinishProgressReports(ProgressContext& ctx, bool complete) {
    ctx.timer.Stop();
    ProgressReport final = ctx.report;
    if (ctx.progress != nullptr) {
        // A transfer that ends before its first tick still reports its real counters.
        std::lock_guard<std::mutex> guard(ctx.progress->lock);
        ctx.progress->running = 0;
        final.done = ctx.progress->done;
        final.total = ctx.progress->total;
        final.taskId = ctx.progress->taskId;
        final.percent =
            final.total > 0
                ? static_cast<int>(static_cast<double>(final.done) / static_cast<double>(final.total) * 100.0)
                : 0;
    }
    final.running = 0;
    final.speed = 0;
    final.hoursLeft = final.minutesLeft = final.secondsLeft = 0;
    // A complete transfer reports done equal to total and 100 percent, whatever the counters held.
    if (complete) {
        final.done = final.total;
        final.percent = 100;
    }
    ctx.report = final;
    if (ctx.target != nullptr && ctx.target->post != nullptr) {
        ctx.target->post(ctx.target->context, WM_ENGINE_PROGRESS, &final, sizeof final, kFinalProgressTag);
    }
}

}  // namespace orvex
