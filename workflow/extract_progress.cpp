/*
 * Implements the archive worker's sink: total and completed counts go into both its fields and its
 * block, and each non-null SetCompleted posts that block to the bound window.
 */
#include "workflow/extract_progress.h"

namespace orvex {

void CDeCompressProgress::Bind(ExtractProgressPoster window, ExtractStopQuery stop) {
    m_window = std::move(window);
    m_stop = std::move(stop);
    m_block = std::make_unique<ProgressBlock>();
}

int CDeCompressProgress::SetTotal(std::uint64_t total) {
    m_total = total;
    m_block->total = total;
    return 0;
}

int CDeCompressProgress::SetCompleted(const std::uint64_t* completed) {
    if (completed == nullptr)
        return 0;
    m_completed = *completed;
    m_block->completed = *completed;
    if (!m_window)
        return 0;
    // The block is posted by value, so each queued message keeps its own snapshot.
    return m_window(WM_EXTRACT_PROGRESS, *m_block, kExtractProgressTag) ? 1 : 0;
}

int CDeCompressProgress::FileDone(const std::string&) {
    return 0;
}

}  // namespace orvex
