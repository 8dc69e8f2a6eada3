// Every change of the workflow's state goes through here. A change a worker makes names the state it
// replaces and the pauses it has seen: a Pause pressed meanwhile (while a restart diagnosed the proxy,
// say) wins, and the change does not happen.
#include <cstdio>

#include "workflow/orvex_dlg.h"

namespace orvex {

const char* WorkflowStateName(WorkflowState state) {
    switch (state) {
        case WorkflowState::Idle:
            return "idle";
        case WorkflowState::Downloading:
            return "downloading";
        case WorkflowState::Paused:
            return "paused";
        case WorkflowState::SecondHost:
            return "second host";
        case WorkflowState::Finished:
            return "finished";
    }
    return "?";
}

namespace {

void LogChange(WorkflowState from, WorkflowState to, const char* why, bool refused) {
    std::fprintf(stderr, "state: %s -> %s (%s)%s\n", WorkflowStateName(from), WorkflowStateName(to), why,
                 refused ? " refused" : "");
}

}  // namespace

bool OrvexDlg::ChangeState(WorkflowState from, WorkflowState to, std::uint64_t pauses, const char* why) {
    {
        std::lock_guard guard(m_stateLock);
        const WorkflowState now = m_phaseState.load();
        if (now != from || m_pauses.load() != pauses) {
            LogChange(now, to, why, true);
            return false;
        }
        m_phaseState.store(to);
        if (to == WorkflowState::Paused || to == WorkflowState::Finished) {
            m_healStop.store(1);
        }
        LogChange(from, to, why, false);
    }
    WakeWaiters();  // a worker or the follower may wait for the state to move
    return true;
}

void OrvexDlg::SetState(WorkflowState to, const char* why) {
    {
        std::lock_guard guard(m_stateLock);
        const WorkflowState now = m_phaseState.exchange(to);
        if (to == WorkflowState::Paused || to == WorkflowState::Finished) {
            m_healStop.store(1);
        }
        if (now != to) {
            LogChange(now, to, why, false);
        }
    }
    WakeWaiters();
}

std::uint64_t OrvexDlg::EnterPaused(const char* why) {
    std::uint64_t pauses = 0;
    {
        std::lock_guard guard(m_stateLock);
        const WorkflowState now = m_phaseState.load();
        if (now == WorkflowState::Finished) {
            return m_pauses.load();
        }
        m_phaseState.store(WorkflowState::Paused);
        m_healStop.store(1);
        LogChange(now, WorkflowState::Paused, why, false);
        pauses = m_pauses.fetch_add(1) + 1;
    }
    WakeWaiters();
    return pauses;
}

void OrvexDlg::ArmHealStop() {
    std::lock_guard guard(m_stateLock);
    const WorkflowState now = m_phaseState.load();
    m_healStop.store(now == WorkflowState::Paused || now == WorkflowState::Finished ? 1 : 0);
}

std::uint64_t OrvexDlg::PauseCount() const {
    std::lock_guard guard(m_stateLock);
    return m_pauses.load();
}

void OrvexDlg::RestartAfterFailure(bool secondHost) {
    const std::uint64_t pauses = PauseAndCount();
    if (secondHost && !ChangeState(WorkflowState::Paused, WorkflowState::SecondHost, pauses, "second host")) {
        return;  // paused meanwhile: Continue starts afresh
    }
    StartDownload(false, false, pauses);
}

}  // namespace orvex
