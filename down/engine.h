// Process-wide engine state, the task classes and the registry that the four exports share, and
// the engine's diagnostic log. Internal to the engine: programs use down/include/nn_down.h.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "down/include/nn_log.h"

namespace orvex {

// ---- Engine state (prepared before main by the library's start-up) ----

// True when the socket layer could be used at start-up. Tests may override it.
bool NetworkReady();
void SetNetworkReady(bool ready);

// Serialises every read and write of block progress logs, across all tasks. Hold it only for the
// file access itself and never together with another engine lock.
std::mutex& LogFileLock();

// Pre-incremented process-wide numbers: the first call of each returns 1.
std::int32_t NextFileRecordId();
std::int32_t NextConnectionId();

// A pseudo-random number in [0, RAND_MAX], from the generator seeded with the time at start-up.
// Safe on any thread.
int EngineRandom();

// ---- Tasks ----

// A manual-reset event: once set it stays set, and every wait returns at once.
class ManualResetEvent {
public:
    void Set();
    bool IsSet() const;
    void Wait();
    // False when the time ran out first.
    bool WaitForMs(unsigned ms);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
};

enum : std::uint32_t { kTaskKindBlock = 1, kTaskKindFile = 2 };

// Base of every download task. A task is owned by the download call that made it; the registry
// keeps only a pointer while the call is in progress.
class CDownBase {
public:
    explicit CDownBase(std::int32_t id) : m_id(id) {}
    virtual ~CDownBase() = default;
    CDownBase(const CDownBase&) = delete;
    CDownBase& operator=(const CDownBase&) = delete;

    bool StopRequested() const { return m_stop.load(std::memory_order_relaxed) != 0; }

    // Nonzero means stop; only zero versus nonzero matters and it is never cleared. Transfer
    // threads poll it and hand its address to the socket primitives.
    std::atomic<std::int32_t> m_stop{0};
    // kTaskKindBlock or kTaskKindFile; 0 for a bare task.
    std::atomic<std::uint32_t> m_kind{0};
    // The most a block connection reads into memory before writing.
    std::int32_t m_chunkSize = 204800;
    // Set by the transfer when it leaves its transfer loop; never reset.
    ManualResetEvent m_endEvent;
    // 1 while a block transfer reports progress to a notify target.
    std::atomic<std::int32_t> m_running{0};
    const std::int32_t m_id;

private:
    friend class TaskRegistry;
    int m_stopWaiters = 0;  // stop calls still using this task; guarded by the task-list lock
};

// Task of NN_Down_n1: one file from several sources (block download).
class CDownN1 : public CDownBase {
public:
    explicit CDownN1(std::int32_t id) : CDownBase(id) { m_kind = kTaskKindBlock; }
};

// Task of NN_Down_nn: several HTTPS files, one thread each.
class CDownNN : public CDownBase {
public:
    explicit CDownNN(std::int32_t id) : CDownBase(id) { m_kind = kTaskKindFile; }
};

// ---- Registry ----

// Registers `task`, runs `transfer` on the calling thread without any lock, signals the task's end
// event (in case the transfer did not), unregisters the task once no stop call still waits on it,
// and destroys it. `*stoppedAtEnd` (when given) receives whether the stop flag was set at
// unregistration. Returns the transfer's result. The exports use this; tests use it as a seam to
// run transfers of their own.
int RunRegisteredTask(std::unique_ptr<CDownBase> task, const std::function<int(CDownBase&)>& transfer,
                      bool* stoppedAtEnd = nullptr);

// The number of registered tasks (for tests and diagnostics).
int RegisteredTaskCount();

// The bodies of NN_Stop and New_Stop, with the waits as parameters so tests need not sleep.
int StopTask(std::int32_t id, unsigned settleMs = 100);
int StopAllTasks(unsigned settleMs = 100);

// ---- Log: EngineLog and SetEngineLogSink (down/include/nn_log.h) ----

}  // namespace orvex
