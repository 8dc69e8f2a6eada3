/*
 * Carries progress messages from the download engine and the extraction, posted from any thread,
 * to the thread that calls DeliverFor, which hands them to the dialog's handlers. Each message's
 * record is copied and given an increasing sequence number under the lock. Post returns at once.
 * Send blocks until delivery has handled its own sequence. The constructor routes the notify
 * target's post and send to these statics with the queue as context.
 */
#include "workflow/progress_queue.h"

#include <chrono>

#include "workflow/orvex_dlg.h"

namespace orvex {

ProgressQueue::ProgressQueue() {
    m_target.context = this;
    m_target.post = &ProgressQueue::Post;
    m_target.send = &ProgressQueue::Send;
}

std::uint64_t ProgressQueue::Push(unsigned message, const void* record, size_t size, int tag) {
    Message entry;
    entry.message = message;
    if (record != nullptr) {
        entry.record.assign(static_cast<const char*>(record), size);
    }
    entry.tag = tag;
    std::lock_guard guard(m_lock);
    entry.sequence = m_nextSequence++;
    const std::uint64_t sequence = entry.sequence;
    m_messages.push_back(std::move(entry));
    m_queued.notify_one();
    return sequence;
}

void ProgressQueue::Post(void* context, unsigned message, const void* record, size_t size, int tag) {
    static_cast<ProgressQueue*>(context)->Push(message, record, size, tag);
}

void ProgressQueue::Send(void* context, unsigned message, const void* record, size_t size, int tag) {
    auto* queue = static_cast<ProgressQueue*>(context);
    const std::uint64_t sequence = queue->Push(message, record, size, tag);
    std::unique_lock guard(queue->m_lock);
    // m_handledUpTo only grows, because batches are handled in queue order. Calling Send from the
    // delivering thread would wait forever.
    queue->m_handled.wait(guard, [&] { return queue->m_handledUpTo >= sequence; });
}

std::size_t ProgressQueue::DeliverFor(OrvexDlg& dlg, int timeoutMs) {
    std::deque<Message> batch;
    {
        std::unique_lock guard(m_lock);
        // The wait lasts at most timeoutMs. The whole queue is swapped out so that pushes continue
        // unblocked while the batch is handled outside the lock.
        m_queued.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !m_messages.empty(); });
        batch.swap(m_messages);
    }
    for (const Message& entry : batch) {
        if (entry.message == WM_ENGINE_PROGRESS) {
            // A record of the wrong size reaches the handler as null, and the handler rejects it.
            const bool whole = entry.record.size() == sizeof(NN_CurlJob);
            dlg.OnEngineProgress(whole ? reinterpret_cast<const NN_CurlJob*>(entry.record.data()) : nullptr,
                                 entry.tag);
        } else if (entry.message == WM_EXTRACT_PROGRESS) {
            const bool whole = entry.record.size() == sizeof(ProgressBlock);
            dlg.OnExtractProgress(
                whole ? reinterpret_cast<const ProgressBlock*>(entry.record.data()) : nullptr, entry.tag);
        }
        std::lock_guard guard(m_lock);
        // Marking each entry as handled wakes Send callers. For example, a Send holding sequence 7
        // returns once entry 7 has been handled.
        m_handledUpTo = entry.sequence;
        m_handled.notify_all();
    }
    return batch.size();
}

}  // namespace orvex
