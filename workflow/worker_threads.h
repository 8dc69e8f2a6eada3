// The workflow's detached-style threads with an owner: a started thread runs on its own, and the
// owner waits for all of them when it goes. Threads that have ended are reaped on the next start.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvex {

class WorkerThreads {
public:
    WorkerThreads() = default;
    ~WorkerThreads() { JoinAll(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Runs body on a new thread. Callable from any thread, including a worker of this set.
    void Start(std::function<void()> body);
    // Waits until every thread started so far has ended. Not from a worker of this set.
    void JoinAll();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex lock_;
    std::list<Worker> workers_;
};

}  // namespace orvex
