#include "workflow/orvex_dlg.h"

#include <array>

#include "down/include/nn_follow.h"

namespace orvex {

std::string_view EventName(int code) {
    const EventNames* names = EventNamesOf(code);
    return names != nullptr ? names->eventId : std::string_view();
}

OrvexDlg::OrvexDlg(WorkflowView& view, EventReporter* events) : m_view(view), m_events(events) {}

OrvexDlg::~OrvexDlg() {
    // A follower held by a pause waits for a Continue that will not come: the workers end first (one
    // still stopping may hold its follower), then the held one.
    {
        std::lock_guard guard(m_heldFollowerLock);
        m_ending = true;
    }
    // A worker waiting for the window's answer would hold the join below for good: the window lets
    // it go unanswered.
    m_view.EndQuestions();
    m_workers.JoinAll();
    std::shared_ptr<ArchiveOverlap> held;
    {
        std::lock_guard guard(m_heldFollowerLock);
        held = std::move(m_heldFollower);
    }
    if (held) {
        EndFollower(*held);
    }
}

void OrvexDlg::WakeWorkers() {
    // The lock orders the wake after a waiter's look at its condition: no change falls between them.
    { std::lock_guard guard(m_wakeLock); }
    m_wake.notify_all();
}

void OrvexDlg::WakeWaiters() {
    WakeWorkers();
    NotifyPieceWatchers();
}

void OrvexDlg::WaitUntil(const std::function<bool()>& ready) {
    std::unique_lock guard(m_wakeLock);
    m_wake.wait(guard, ready);
}

bool OrvexDlg::WaitUntilFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    std::unique_lock guard(m_wakeLock);
    return m_wake.wait_for(guard, timeout, ready);
}

void OrvexDlg::NoteExtractProgressHandled() {
    m_extractHandled.fetch_add(1);
    WakeWorkers();
}

bool OrvexDlg::Halted() const {
    const WorkflowState state = m_phaseState.load();
    return state == WorkflowState::Paused || state == WorkflowState::Finished;
}

void OrvexDlg::SetBarPos(int control, int position) {
    if (position < 0 || position > 100) {
        return;
    }
    if (control == ctl::kMainBar) {
        m_mainBarPos.store(position);
    } else if (control == ctl::kExtractBar) {
        m_extractBarPos.store(position);
    }
    m_view.SetBarPos(control, position);
}

int OrvexDlg::BarPos(int control) const {
    if (control == ctl::kMainBar) {
        return m_mainBarPos.load();
    }
    if (control == ctl::kExtractBar) {
        return m_extractBarPos.load();
    }
    return 0;
}

}  // namespace orvex
