#include "down/block_supervisor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "down/block_thread.h"
#include "down/ftp.h"
#include "down/progress_log.h"
#include "down/rate_limit.h"
#include "platform/clock.h"

namespace orvex {
namespace {

std::atomic<std::int32_t> g_giveUpMs{0};

// Sleeps in short steps so that a stop is not kept waiting.
void SleepUnlessStopped(const CDownBase& task, int ms) {
    for (int slept = 0; slept < ms && !task.StopRequested(); slept += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, ms - slept)));
    }
}

}  // namespace

std::int32_t BlockGiveUpMs() {
    const std::int32_t ms = g_giveUpMs.load();
    return ms > 0 ? ms : kBlockGiveUpMs;
}

void SetBlockGiveUpMs(std::int32_t ms) {
    g_giveUpMs.store(ms);
}

BlockSlots::BlockSlots(std::size_t count) : slots_(count) {}

BlockSlots::~BlockSlots() {
    JoinAll();
}

void BlockSlots::Start(std::size_t slot, std::function<int()> body) {
    std::thread old;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        old = std::move(slots_[slot].thread);
        slots_[slot].ended = false;
    }
    if (old.joinable()) {
        old.join();
    }
    std::thread t([this, slot, body = std::move(body)] {
        const int code = body();
        std::lock_guard<std::mutex> guard(mutex_);
        slots_[slot].ended = true;
        slots_[slot].exitCode = code;
        cv_.notify_all();
    });
    std::lock_guard<std::mutex> guard(mutex_);
    slots_[slot].thread = std::move(t);
}

void BlockSlots::WaitAny() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] {
        for (const Slot& s : slots_) {
            if (s.ended) {
                return true;
            }
        }
        return false;
    });
}

void BlockSlots::WaitFor(std::size_t slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this, slot] { return slots_[slot].ended; });
}

bool BlockSlots::Ended(std::size_t slot) {
    std::lock_guard<std::mutex> guard(mutex_);
    return slots_[slot].ended;
}

void BlockSlots::JoinAll() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        std::thread t;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            t = std::move(slots_[i].thread);
        }
        if (t.joinable()) {
            t.join();
        }
    }
}

int PickSlowBlock(BlockConn& f, const std::vector<BlockConn*>& conns, std::uint32_t now) {
    if (conns.size() == 1) {
        return -1;
    }
    const std::uint32_t elapsed = std::max<std::uint32_t>(now - f.startTick, 1);
    f.SetSpeed(static_cast<double>(f.done - f.doneAtStart) / static_cast<double>(elapsed));
    const double threshold = kSlowFactor * f.Speed();
    EngineLog("sp: %.2f", threshold);
    std::vector<int> candidates;
    for (std::size_t i = 0; i < conns.size(); ++i) {
        const BlockConn& c = *conns[i];
        const double speed = c.Speed();
        EngineLog("sp id: %d, sp: %.2f", static_cast<int>(i), speed);
        if (c.done + kMinBytesToMove < c.length && threshold > speed) {
            candidates.push_back(static_cast<int>(i));
        }
    }
    if (candidates.empty()) {
        return -1;
    }
    return candidates[static_cast<std::size_t>(EngineRandom()) % candidates.size()];
}

void SuperviseBlocks(CDownBase& task, const std::vector<BlockConn*>& conns,
                     const std::vector<BlockSource>& mirrors) {
    const std::size_t blocks = conns.size();
    std::vector<StopFlag> yields(blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
        conns[i]->yieldFlag = &yields[i];
    }
    BlockSlots slots(blocks);
    std::size_t idle = 0;
    std::vector<bool> idleSlot(blocks, false);

    auto startIdle = [&](std::size_t i) {
        slots.Start(i, [&task] { return IdleSlotThread(task.m_endEvent); });
        idleSlot[i] = true;
        ++idle;
    };
    auto startTransfer = [&](std::size_t i) {
        BlockConn* c = conns[i];
        c->rangeIgnored = false;  // what the last thread found concerns the last source only
        switch (c->source.protocol) {
            case kProtocolHttp:
                slots.Start(i, [c] { return HttpBlockThread(*c); });
                break;
            case kProtocolFtp:
                slots.Start(i, [c] { return FtpBlockThread(*c); });
                break;
            default:
                startIdle(i);
                break;
        }
    };

    for (std::size_t i = 0; i < blocks; ++i) {
        conns[i]->startTick = GetTickCount32();
        if (conns[i]->status == 0) {
            startIdle(i);
        } else {
            startTransfer(i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Mirrors that answered a ranged request with other bytes: no block is given to them again.
    std::vector<BlockSource> ignoresRange;
    auto honoursRange = [&](const BlockSource& s) {
        return std::find(ignoresRange.begin(), ignoresRange.end(), s) == ignoresRange.end();
    };
    // Another mirror for block i after its own was dropped; false when none is left.
    auto moveToOtherMirror = [&](std::size_t i) {
        for (std::size_t k = 0; k < blocks; ++k) {
            BlockSource candidate;
            {
                // A running block may be rewriting its source after a redirect.
                std::lock_guard<std::mutex> guard(LogFileLock());
                candidate = conns[k]->source;
            }
            if (k != i && candidate.protocol == kProtocolHttp && honoursRange(candidate)) {
                EngineLog("range move: %d -> %d\n", static_cast<int>(i), static_cast<int>(k));
                ChangeBlockSource(*conns[i], candidate);
                return true;
            }
        }
        return false;
    };
    // When each block last gained bytes, and how many attempts have failed since.
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> lastGain(blocks, Clock::now());
    std::vector<std::int64_t> doneAtGain(blocks);
    std::vector<std::size_t> failsSinceGain(blocks, 0);
    for (std::size_t i = 0; i < blocks; ++i) {
        doneAtGain[i] = conns[i]->done;
    }
    const auto giveUpAfter = std::chrono::milliseconds(BlockGiveUpMs());
    // The caller's mirror after the one block i used last, skipping those that ignore Range.
    auto nextMirror = [&](std::size_t i) -> const BlockSource* {
        if (mirrors.empty()) {
            return nullptr;
        }
        std::size_t from = 0;
        for (std::size_t k = 0; k < mirrors.size(); ++k) {
            if (SameMirror(mirrors[k], conns[i]->source)) {
                from = k + 1;
                break;
            }
        }
        for (std::size_t step = 0; step < mirrors.size(); ++step) {
            const BlockSource& m = mirrors[(from + step) % mirrors.size()];
            if (m.protocol == kProtocolHttp && honoursRange(m)) {
                return &m;
            }
        }
        return nullptr;
    };
    bool abandoned = false;

    while (idle < blocks && !task.StopRequested() && !abandoned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slots.WaitAny();
        for (std::size_t i = 0; i < blocks; ++i) {
            if (!slots.Ended(i)) {
                continue;
            }
            BlockConn& c = *conns[i];
            c.retryDelayMs = 0;
            if (c.status != 0) {
                c.retryDelayMs = c.source.protocol == kProtocolFtp ? kFtpRetryDelayMs : kHttpRetryDelayMs;
                const bool gained = c.done != doneAtGain[i];
                if (gained) {
                    doneAtGain[i] = c.done;
                    lastGain[i] = Clock::now();
                    failsSinceGain[i] = 0;
                } else {
                    ++failsSinceGain[i];
                }
                if (!gained && Clock::now() - lastGain[i] >= giveUpAfter &&
                    failsSinceGain[i] >= std::max<std::size_t>(mirrors.size(), 1)) {
                    // Retrying for ever would hang the caller on mirrors that are gone; a later
                    // call resumes from the log, with whatever mirrors it is given then.
                    EngineLog("block %d failed on every mirror\n", static_cast<int>(i));
                    abandoned = true;
                    break;
                }
                if (c.rangeIgnored.exchange(false)) {
                    // Asking again would bring the same wrong bytes: the block goes elsewhere, and
                    // when no mirror is left the file cannot be completed by this call.
                    if (honoursRange(c.source)) {
                        ignoresRange.push_back(c.source);
                    }
                    if (!moveToOtherMirror(i)) {
                        EngineLog("no mirror serves block %d\n", static_cast<int>(i));
                        abandoned = true;
                        break;
                    }
                    c.retryDelayMs = 0;
                } else if (!gained && c.source.protocol == kProtocolHttp) {
                    // An attempt that brought nothing: the next try goes to the next mirror.
                    const BlockSource* next = nextMirror(i);
                    if (next != nullptr && !SameMirror(*next, c.source)) {
                        EngineLog("retry move: %d\n", static_cast<int>(i));
                        ChangeBlockSource(c, *next);
                    }
                }
                startTransfer(i);
                continue;
            }
            const int r = PickSlowBlock(c, conns, GetTickCount32());
            EngineLog("re: %d", r);
            // A slot that was never given a transfer (a source of no scheme this task fetches) has
            // no thread to give way; it ends with the task.
            if (r != -1 && !idleSlot[static_cast<std::size_t>(r)]) {
                const auto slow = static_cast<std::size_t>(r);
                yields[slow].fetch_add(1);
                RateWake();
                slots.WaitFor(slow);
                yields[slow].fetch_sub(1);
                ChangeBlockSource(*conns[slow], c.source);
                startTransfer(slow);
                SleepUnlessStopped(task, kMoveSettleMs);
            }
            startIdle(i);
        }
    }

    if (abandoned) {
        // The other blocks keep what they have (their records stay for a later run) and give up.
        for (StopFlag& y : yields) {
            y.fetch_add(1);
        }
        RateWake();
    }
    task.m_endEvent.Set();
    slots.JoinAll();
}

}  // namespace orvex
