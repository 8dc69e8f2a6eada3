// The workflow's event seam filled with signed reports. The window makes one and plugs it in:
//
//     SignedEventReporter reporter([&dlg] {
//         return ReportContext{StatusFilePath(), dlg.m_channelId, dlg.m_osName};
//     });
//     dlg.SetEventReporter(&reporter);
//
// The context is taken on the raising thread at the moment of each event, so the report reads the
// status file that was current then and the texts the window holds.
#pragma once

#include <functional>
#include <utility>

#include "telemetry/event_report.h"
#include "workflow/events.h"

namespace orvex {

class SignedEventReporter final : public EventReporter {
public:
    using ContextSource = std::function<ReportContext()>;

    explicit SignedEventReporter(ContextSource context) : context_(std::move(context)) {}

    void ReportEventAsync(int code) override { orvex::ReportEventAsync(context_(), code); }
    void ReportEventAndWait(int code) override { orvex::ReportEventAndWait(context_(), code); }

private:
    ContextSource context_;
};

}  // namespace orvex
