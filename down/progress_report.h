// Progress reports of a block task: a periodic timer thread that samples the task's shared
// progress and sends a ProgressReport to the notify target (tag 999), and the final report posted
// when the transfer ends (tag 0).
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "down/block_conn.h"
#include "down/include/nn_down.h"

namespace orvex {

inline constexpr int kProgressTag = 999;
inline constexpr int kFinalProgressTag = 0;

// Calls a procedure every interval on a thread of its own until stopped. A tick that comes due
// while the previous one is still running (a slow receiver) is dropped, not queued.
class PeriodicTimer {
public:
    PeriodicTimer() = default;
    ~PeriodicTimer() { Stop(); }
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // False for an interval of 0 or when the thread cannot be started.
    bool Start(unsigned intervalMs, std::function<void()> proc);
    // Returns once no tick runs any more; safe to call twice.
    void Stop();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

struct ProgressContext {
    const NN_NotifyTarget* target = nullptr;
    std::uint32_t lastSampleTick = 0;    // the reports' start until the first sample
    std::int64_t bytesAtLastSample = 0;  // of the bytes this run fetched (SharedProgress::resumed excluded)
    std::int64_t bytesAtLastReport = 0;
    SharedProgress* progress = nullptr;
    ProgressReport report{};
    PeriodicTimer timer;
};

// Stores the target, marks the task as reporting and starts the timer. False when the timer cannot
// be made (an interval of 0).
bool StartProgressReports(ProgressContext& ctx, std::atomic<std::int32_t>& taskRunning,
                          const NN_NotifyTarget* target, SharedProgress* progress, unsigned intervalMs);
// One tick, at `now`: copies the counters, takes a speed sample of the bytes this run fetched when
// more than 1000 ms passed since the last, and sends the report when bytes arrived or a sample was
// taken.
void ProgressTimerProc(ProgressContext& ctx, std::uint32_t now);
// Stops the timer and posts the final report (a copy: the task is gone when it is handled).
void FinishProgressReports(ProgressContext& ctx, bool complete);

}  // namespace orvex
