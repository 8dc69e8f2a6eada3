// The workflow's event seam filled with signed reports. The window makes one and plugs it in:
//
//     SignedEventReporter reporter([&dlg] {
//         return ReportContext{StatusFilePath(), dlg.m_channelId, dlg.m_osName};
//     });
//     dlg.SetEventReporter(&reporter);
//
// The context is taken on the raising thread at the moment of each event, with the record the
// workflow raised the event with, so the report carries the figures that were current then.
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

    void ReportEventAsync(int code, const StatusRecord& record) override {
        orvex::ReportEventAsync(WithRecord(record), code);
    }
    void ReportEventAndWait(int code, const StatusRecord& record) override {
        orvex::ReportEventAndWait(WithRecord(record), code);
    }

private:
    ReportContext WithRecord(const StatusRecord& record) const {
        ReportContext context = context_();
        context.status = record;
        return context;
    }

    ContextSource context_;
};

}  // namespace orvex
