// Signed event reports: one POST of a small JSON document to the statistics service per workflow
// event, with a signed token in the "_SD_TOKEN_" header. Reports are fire-and-forget: nothing reads
// their answer, and every report but the start-up report runs on a detached thread of its own.
//
// The workflow raises events through SignedEventReporter (signed_event_reporter.h), which calls
// ReportEventAsync, or ReportEventAndWait for "Play" (code 4); the window sends the start-up report
// once with ReportLaunchEvent(context, 5). The status record of an event must be written before the
// event is raised: the report reads it back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "telemetry/report_settings.h"
#include "workflow/events.h"

namespace orvex {

// The "EventID" text of an event code 1 to 11 ("Downloaded" ... "Error"); empty for other codes.
std::string ReportEventId(int code);
// The status-file section a report reads for the code ("Init" for 5, "Finish" for 8, ...).
std::string ReportStatusSection(int code);

// The six status texts of the event's section (the workflow's record of it); ErrorType is read for
// code 11 only. A missing file, section or key gives empty texts.
using EventStatus = StatusRecord;

// What a report needs from the window and the workflow, copied when the event is raised.
struct ReportContext {
    std::string statusFilePath;  // the status file; empty before the install command
    std::string channelId = "0";
    std::string osName;   // GetOsName(); an empty name leaves "os" out
    std::string version;  // release identifier; read by the start-up report only
    ReportSettings settings = BuiltInReportSettings();
    // The event's record as the workflow holds it; without one the report reads the status file.
    std::optional<EventStatus> status;
};

// The record a report thread owns for the life of its report.
struct ReportJob {
    std::shared_ptr<const ReportContext> context;
    int code = 0;
};

EventStatus ReadEventStatus(const std::string& statusFilePath, int code);

// The "EventValue" members before serialisation, in key order.
using EventValues = std::map<std::string, std::string>;

// Characters 7 to 12 of the upper-case MD5 of key + time stamp + secret; "" when no MD5 digest can
// be made (OpenSSL without MD5).
std::string ReportSign(const std::string& appKey, const std::string& timeStamp, const std::string& secret);

// {"AppKey","Sign","TimeStamp"} as compact JSON ending with a line feed, for the given time stamp
// (seconds since 1970, low 32 bits) or for now; "" when the sign cannot be made.
std::string BuildReportToken(const ReportSettings& settings, std::uint32_t timeStamp);
std::string BuildReportToken(const ReportSettings& settings);

// "_SD_TOKEN_: " + token. The token's own line feed ends the header line (no carriage return).
std::string ReportTokenHeader(const std::string& token);

// {"DeviceID","EventID","EventValue":{...}} with the non-empty values, compact, line feed at the end.
std::string BuildEventJson(int code, const EventValues& values, const std::string& deviceId);

// The body of a threaded report: the event's status values with their defaults, "channelid" and
// "os" from the context, "errortype" for code 11 only.
std::string BuildEventBody(const ReportContext& context, int code, const std::string& deviceId);

// The body of the start-up report: fixed values, no status file, no "os", "channelid" or "errortype".
std::string BuildLaunchBody(const ReportContext& context, int code, const std::string& deviceId);

// Builds and posts one report; 0 without a job or context or when the report cannot be signed
// (nothing is sent; the drop is logged), else 1 whatever the post gave.
int ReportThreadProc(std::unique_ptr<ReportJob> job);

// Starts a detached thread that reports the event; returns at once.
void ReportEventAsync(const ReportContext& context, int code);

// As ReportEventAsync, but returns only when the report thread has ended (no time limit).
void ReportEventAndWait(const ReportContext& context, int code);

// Waits until every report started by ReportEventAsync has ended, or timeoutMs has passed; true when
// none is left. A program that returns from main instead of ending with _exit calls it first: a
// report thread still running while the process's static objects are destroyed would crash it.
bool WaitForReports(int timeoutMs);

// The start-up report, on the calling thread, with fixed values; returns when the post has ended.
void ReportLaunchEvent(const ReportContext& context, int code);

}  // namespace orvex
