#include "workflow/orvex_dlg.h"

#include <array>

namespace orvex {

std::string_view EventName(int code) {
    static constexpr std::array<std::string_view, 11> kNames = {
        "Downloaded", "Install",    "Quit",     "Play",       "LaunchDler", "Pause",
        "Continue",   "Ready2Play", "Md5Check", "Decompress", "Error",
    };
    if (code < 1 || code > static_cast<int>(kNames.size())) {
        return {};
    }
    return kNames[static_cast<std::size_t>(code - 1)];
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
