/*
 * Runs each body on its own thread with a shared done flag that the thread sets after body
 * returns. Start moves flagged entries out under the lock and joins them only after releasing it.
 * JoinAll swaps out the whole list and joins it, looping because joined threads may have started
 * new workers meanwhile.
 */
#include "workflow/worker_threads.h"

#include <atomic>

namespace orvex {

void WorkerThreads::Start(std::function<void()> body) {
    std::list<Worker> finished;
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard guard(lock_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->done->load()) {
                finished.splice(finished.end(), workers_, it);
            }
            it = next;
        }
        workers_.push_back(Worker{std::thread([body = std::move(body), done] {
                                      body();
                                      done->store(true);
                                  }),
                                  done});
    }
    // A flagged thread has already finished body, so this join waits only for its exit.
    for (auto& worker : finished) {
        worker.thread.join();
    }
}

void WorkerThreads::JoinAll() {
    for (;;) {
        std::list<Worker> batch;
        {
            std::lock_guard guard(lock_);
            if (workers_.empty()) {
                return;
            }
            batch.swap(workers_);
        }
        for (auto& worker : batch) {
            worker.thread.join();
        }
    }
}

}  // namespace orvex
