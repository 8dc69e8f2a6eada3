// A progress target for a program without a window: engine and extraction threads post progress
// records to it, each record is copied into the queue, and one handling thread (the program's loop)
// delivers the copies to OrvexDlg's handlers in the order they were posted. The queue owns every
// copy until its handler has returned, so nothing a handler reads can be freed under it.
//
//   ProgressQueue queue;
//   dlg.SetEngineNotify(&queue.Target());
//   while (running) queue.DeliverFor(dlg, 100);   // on the loop thread
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "down/include/nn_down.h"

namespace orvex {

class OrvexDlg;

class ProgressQueue {
public:
    ProgressQueue();
    ProgressQueue(const ProgressQueue&) = delete;
    ProgressQueue& operator=(const ProgressQueue&) = delete;

    // Valid for the queue's life; the queue must outlive every download and extraction using it.
    const NN_NotifyTarget& Target() const { return m_target; }

    // Waits at most timeoutMs for a record, then delivers every queued record to dlg: records of
    // WM_ENGINE_PROGRESS to OnEngineProgress, of WM_EXTRACT_PROGRESS to OnExtractProgress; a
    // record of another size than its message's type is delivered as no record. Returns how many
    // were delivered. Call from one thread only.
    std::size_t DeliverFor(OrvexDlg& dlg, int timeoutMs);

private:
    struct Message {
        unsigned message = 0;
        std::string record;  // the copy
        int tag = 0;
        std::uint64_t sequence = 0;
    };

    static void Post(void* context, unsigned message, const void* record, size_t size, int tag);
    static void Send(void* context, unsigned message, const void* record, size_t size, int tag);
    std::uint64_t Push(unsigned message, const void* record, size_t size, int tag);

    NN_NotifyTarget m_target{};
    std::mutex m_lock;
    std::condition_variable m_queued;
    std::condition_variable m_handled;
    std::deque<Message> m_messages;
    std::uint64_t m_nextSequence = 1;
    std::uint64_t m_handledUpTo = 0;
};

}  // namespace orvex
