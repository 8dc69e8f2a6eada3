// For C++ programs that link the engine itself (not part of the C interface, and not installed): a
// stop that a download call cannot miss by registering its task just after New_Stop or NN_Stop ran.
//
// New_Stop and NN_Stop reach only the tasks registered when they run, and a call spends a moment
// (its input copies, a proxy diagnosis) before its task is registered. While a StopOnStart lives,
// every download call made on its thread asks stopped() when its task registers; a task for which
// it holds starts stopped, and the call returns as a stopped one (NN_Down_nn: NN_DOWN_STOPPED).
// stopped() is asked under the lock under which New_Stop and NN_Stop look for the tasks, so a
// caller that makes stopped() hold and then calls New_Stop (or NN_Stop with the call's id) stops
// the call whenever it registers: before the stop, the stop finds it; after, it sees stopped().
//
//     StopOnStart scope([this] { return paused.load(); });   // on the thread that downloads
//     int rc = NN_Down_nn(list, folder, window, id, 0);
//     ...                                                   // elsewhere: paused = true; New_Stop();
//
// stopped() must not call into the engine and should only read atomics. Scopes nest on a thread:
// a task starts stopped when the predicate of any scope open on that thread holds. A scope ends on
// the thread that made it, innermost first.
#pragma once

#include <functional>

namespace orvex {

class StopOnStart {
public:
    explicit StopOnStart(std::function<bool()> stopped);
    ~StopOnStart();
    StopOnStart(const StopOnStart&) = delete;
    StopOnStart& operator=(const StopOnStart&) = delete;

    // Whether a task registering on this thread now starts stopped (engine side).
    static bool AnyHolds();

private:
    std::function<bool()> m_stopped;
    const StopOnStart* m_outer;
};

}  // namespace orvex
