/*
 * Keeps the engine-wide state every download task shares: one lazily built EngineState with
 * network readiness, the registry of running tasks, id counters and a locked random generator,
 * plus the log output. A task enters through RunRegisteredTask, which registers it, runs its
 * transfer, sets its end event and then unregisters and destroys it once no stop call still holds
 * it. StopTask finds a task by id under the task-list lock, raises its flag, counts itself as a
 * waiter, waits for the end event of block and file tasks, then drops the count and wakes the
 * destroyer. EngineLog stamps each message with the local time and hands it to the installed sink,
 * or to standard error.
 */
#include "down/engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "down/include/nn_stop_on_start.h"
#include "down/rate_limit.h"

namespace orvex {
namespace {

// Built once, on the first State() call; EngineStartUp makes that happen at load, so the socket
// probe runs before any task exists.
struct EngineState {
    std::atomic<bool> networkReady{false};
    std::mutex taskListLock;
    std::condition_variable stopWaitersDone;  // with taskListLock
    std::vector<CDownBase*> tasks;            // not owned; registration order
    std::mutex logFileLock;
    std::atomic<std::int32_t> fileRecordCounter{0};
    std::atomic<std::int32_t> connectionCounter{0};
    std::mutex randomLock;
    std::mt19937 random{static_cast<std::mt19937::result_type>(std::time(nullptr))};

    EngineState() {
        // The socket layer is usable when a TCP socket can be made.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            ::close(fd);
            networkReady = true;
        }
    }
};

EngineState& State() {
    static EngineState state;
    return state;
}

// The innermost StopOnStart open on this thread.
thread_local const StopOnStart* t_stopOnStart = nullptr;

// Engine start-up before the program's main code, as in every process that links the engine.
__attribute__((constructor)) void EngineStartUp() {
    State();
}

struct LogSink {
    std::mutex mutex;
    std::function<void(std::string_view)> sink;
};

LogSink& Sink() {
    static LogSink sink;
    return sink;
}

void WriteLineToStderr(std::string_view line) {
    // One write per line so lines of different threads never interleave.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        // An error or a zero-length write ends the line early, with no retry, EINTR included.
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool NetworkReady() {
    return State().networkReady.load();
}
void SetNetworkReady(bool ready) {
    State().networkReady = ready;
}
std::mutex& LogFileLock() {
    return State().logFileLock;
}
std::int32_t NextFileRecordId() {
    // Pre-increment, so the first id handed out is 1, never 0.
    return ++State().fileRecordCounter;
}
std::int32_t NextConnectionId() {
    return ++State().connectionCounter;
}

int EngineRandom() {
    EngineState& s = State();
    std::lock_guard<std::mutex> lock(s.randomLock);
    // Maps the 32-bit draw onto 0..RAND_MAX, std::rand's range: with RAND_MAX 2147483647 the
    // modulus is 2^31.
    return static_cast<int>(s.random() % (static_cast<unsigned>(RAND_MAX) + 1u));
}

void ManualResetEvent::Set() {
    {
        // set_ changes under the mutex before the notify, so a waiter that tests the predicate
        // cannot miss it. Once set, every later Wait returns at once.
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

bool ManualResetEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

void ManualResetEvent::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return set_; });
}

bool ManualResetEvent::WaitForMs(unsigned ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True when the event was set before the timeout ran out, false otherwise.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; });
}

// A task must outlive every stop call that found it: unregistration waits under the task-list
// lock until the task's waiter count is back to zero, and destroys the task still holding it.
class TaskRegistry {
public:
    static void Register(CDownBase* task) {
        EngineState& s = State();
        bool stopped = false;
        {
            std::lock_guard<std::mutex> lock(s.taskListLock);
            s.tasks.push_back(task);
            // Asked under the lock the stops sweep under: a stop raised before their last sweep is
            // seen here, and one raised later sweeps this task.
            stopped = StopOnStart::AnyHolds();
            if (stopped) {
                task->m_stop.store(1);
            }
        }
        if (stopped) {
            EngineLog("task %d starts stopped", task->m_id);
        }
    }

    static bool UnregisterAndDestroy(std::unique_ptr<CDownBase> task) {
        EngineState& s = State();
        std::unique_lock<std::mutex> lock(s.taskListLock);
        // A missing entry is tolerated; the wait below still applies.
        auto it = std::find(s.tasks.begin(), s.tasks.end(), task.get());
        if (it != s.tasks.end()) {
            s.tasks.erase(it);
        }
        CDownBase* t = task.get();
        // Every Stop that raised m_stopWaiters lowers it under this same lock, so its notify
        // cannot slip between this check and the wait.
        s.stopWaitersDone.wait(lock, [t] { return t->m_stopWaiters == 0; });
        // Read before destruction; RunRegisteredTask passes it back through stoppedAtEnd.
        bool stopped = t->StopRequested();
        task.reset();
        return stopped;
    }

    static int Stop(std::int32_t id, unsigned settleMs) {
        if (!NetworkReady()) {
            EngineLog("init fail");
            return 0;
        }
        EngineLog("NN_Stop in --> id: %d", id);
        EngineState& s = State();
        CDownBase* found = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.taskListLock);
            // Only the first task with this id is flagged and waited for.
            for (CDownBase* t : s.tasks) {
                if (t->m_id == id) {
                    t->m_stop.store(1);
                    ++t->m_stopWaiters;
                    found = t;
                    break;
                }
            }
        }
        if (found == nullptr) {
            EngineLog("NN_stop out <-- id: null");
            return 0;
        }
        // Raised again outside the lock, so the flag ends at 2 or more. Readers test it for
        // non-zero.
        found->m_stop.fetch_add(1);
        RateWake();  // a transfer waiting for its share of the cap looks at its flag now
        const std::uint32_t kind = found->m_kind.load();
        const std::int32_t foundId = found->m_id;
        // Other kinds are not waited for: Stop logs a type error and still returns 1.
        const bool waits = kind == kTaskKindBlock || kind == kTaskKindFile;
        if (waits) {
            // No timeout. RunRegisteredTask sets the event after the transfer returns or throws,
            // so this wait ends once the transfer is over.
            found->m_endEvent.Wait();
        } else {
            EngineLog("NN_stop type error");
        }
        {
            std::lock_guard<std::mutex> lock(s.taskListLock);
            if (--found->m_stopWaiters == 0) {
                s.stopWaitersDone.notify_all();
            }
        }
        // From here on the task may be gone.
        if (waits) {
            // settleMs is slept only after the waiter count is released, so the task's destruction
            // never waits on this sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        }
        EngineLog("NN_stop out <-- id: %d", foundId);
        return 1;
    }

    static int StopAll(unsigned settleMs) {
        if (!NetworkReady()) {
            EngineLog("init fail");
            return 0;
        }
        EngineState& s = State();
        {
            std::lock_guard<std::mutex> lock(s.taskListLock);
            for (CDownBase* t : s.tasks) {
                t->m_stop.store(1);
            }
        }
        RateWake();
        // Tasks are not waited for here: the sleep is the only grace they get before this returns
        // 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        return 1;
    }

    static int Count() {
        EngineState& s = State();
        std::lock_guard<std::mutex> lock(s.taskListLock);
        return static_cast<int>(s.tasks.size());
    }
};

StopOnStart::StopOnStart(std::function<bool()> stopped)
    : m_stopped(std::move(stopped)), m_outer(t_stopOnStart) {
    // Scopes form a per-thread chain, innermost first. Destruction restores the outer scope, so
    // scopes must end in reverse order, as automatic objects do.
    t_stopOnStart = this;
}

StopOnStart::~StopOnStart() {
    t_stopOnStart = m_outer;
}

bool StopOnStart::AnyHolds() {
    for (const StopOnStart* scope = t_stopOnStart; scope != nullptr; scope = scope->m_outer) {
        // A scope built with an empty function is skipped, not counted as stopped.
        if (scope->m_stopped && scope->m_stopped()) {
            return true;
        }
    }
    return false;
}

int RunRegisteredTask(std::unique_ptr<CDownBase> task, const std::function<int(CDownBase&)>& transfer,
                      bool* stoppedAtEnd) {
    if (!task) {
        return 0;
    }
    CDownBase& t = *task;
    TaskRegistry::Register(&t);
    int result = 0;
    try {
        result = transfer(t);
    } catch (...) {
        result = 0;
    }
    // A stop call waits for this; a transfer that forgot it must not leave one waiting forever.
    t.m_endEvent.Set();
    // The task is destroyed inside this call, so t must not be touched after it.
    const bool stopped = TaskRegistry::UnregisterAndDestroy(std::move(task));
    if (stoppedAtEnd != nullptr) {
        *stoppedAtEnd = stopped;
    }
    return result;
}

int RegisteredTaskCount() {
    return TaskRegistry::Count();
}
int StopTask(std::int32_t id, unsigned settleMs) {
    return TaskRegistry::Stop(id, settleMs);
}
int StopAllTasks(unsigned settleMs) {
    return TaskRegistry::StopAll(settleMs);
}

void EngineLog(const char* format, ...) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char line[2048];
    // A prefix such as "03-07 09:05:01\t\t", 16 characters: month, day and time, then two tabs.
    int prefix = std::snprintf(line, sizeof line, "%02d-%02d %02d:%02d:%02d\t\t", local.tm_mon + 1,
                               local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (prefix < 0) {
        return;
    }
    char message[1024];
    message[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // A message longer than 1023 characters is cut there.
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
    std::string_view text(message);
    std::size_t used = static_cast<std::size_t>(prefix);
    std::size_t room = sizeof line - used;
    // With a 16-character prefix, room is 2032, so the longest message always fits whole.
    std::size_t n = std::min(text.size(), room);
    std::copy_n(text.data(), n, line + used);
    std::string_view whole(line, used + n);

    LogSink& s = Sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.sink) {
        // The sink runs while this thread holds the sink mutex, so a sink must not call EngineLog
        // itself.
        s.sink(whole);
    } else if (whole.ends_with('\n')) {
        WriteLineToStderr(whole);
    } else {
        // Most messages bring no line break of their own, and a caller's standard error would
        // otherwise run them together.
        const std::size_t size = std::min(whole.size(), sizeof line - 1);
        line[size] = '\n';
        WriteLineToStderr(std::string_view(line, size + 1));
    }
}

void SetEngineLogSink(std::function<void(std::string_view line)> sink) {
    LogSink& s = Sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Swapped under the mutex EngineLog holds while writing, so no line reaches a half-replaced
    // sink. An empty function sends lines to standard error again.
    s.sink = std::move(sink);
}

}  // namespace orvex
