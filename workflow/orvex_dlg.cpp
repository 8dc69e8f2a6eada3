#include "workflow/orvex_dlg.h"

#include <array>

namespace orvex {

std::string_view EventName(int code) {
    const EventNames* names = EventNamesOf(code);
    return names != nullptr ? names->eventId : std::string_view();
}

OrvexDlg::OrvexDlg(WorkflowView& view, EventReporter* events) : m_view(view), m_events(events) {}

OrvexDlg::~OrvexDlg() = default;

void OrvexDlg::ReportEventAsync(int code) {
    if (m_events != nullptr) {
        m_events->ReportEventAsync(code);
    }
}

void OrvexDlg::ReportEventAndWait(int code) {
    if (m_events != nullptr) {
        m_events->ReportEventAndWait(code);
    }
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
