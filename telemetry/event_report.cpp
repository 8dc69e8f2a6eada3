/*
 * Builds signed JSON reports of installer events and posts them. Each report carries a token
 * header made from the settings and the current time, and a body made from the event's status
 * (given in the context or read from the status INI) or from fixed launch values. ReportEventAsync
 * runs reports on detached threads counted in one shared record, so WaitForReports can hold the
 * exit until they end.
 */
#include "telemetry/event_report.h"

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/ini.h"
#include "platform/text.h"
#include "telemetry/device_id.h"
#include "telemetry/md5_hex.h"
#include "workflow/events.h"

#include "down/include/nn_log.h"
#include "down/include/nn_net.h"

namespace orvex {
namespace {

// This is the only code whose status read and report body carry an error type.
constexpr int kErrorCode = 11;
// Room of the status reads: 2,047 characters and the terminator.
constexpr std::size_t kStatusReadChars = 2048;

std::string Serialise(const Json::Value& value) {
    Json::FastWriter writer;
    return writer.write(value);
}

// The post; its answer and result are of no interest to a report.
void Post(const ReportSettings& settings, const std::string& header, const std::string& body) {
    StopFlag stop{0};
    SendRequest(settings.url.c_str(), header.c_str(), &stop, 0, body.c_str());
}

// The context is copied into a shared const snapshot, so the thread's report does not depend on
// the caller's object staying alive.
std::unique_ptr<ReportJob> MakeJob(const ReportContext& context, int code) {
    auto job = std::make_unique<ReportJob>();
    job->context = std::make_shared<const ReportContext>(context);
    job->code = code;
    return job;
}

// A report that cannot be signed is dropped: the receiver would refuse it, and a report never
// ends or stops the program.
void LogDroppedReport(int code) {
    const std::string line = "report " + ReportEventId(code) + " (" + std::to_string(code) +
                             ") dropped: no MD5 digest for its sign\n";
    EngineLog("%s", line.c_str());
}

}  // namespace

// Empty for a code with no names, which also makes ReadEventStatus return an empty status.
std::string ReportEventId(int code) {
    const EventNames* names = EventNamesOf(code);
    return names != nullptr ? std::string(names->eventId) : std::string();
}

std::string ReportStatusSection(int code) {
    const EventNames* names = EventNamesOf(code);
    return names != nullptr ? std::string(names->section) : std::string();
}

// A missing file, section or key leaves that field empty; BuildEventBody later fills in the
// defaults.
EventStatus ReadEventStatus(const std::string& statusFilePath, int code) {
    EventStatus status;
    const std::string section = ReportStatusSection(code);
    if (statusFilePath.empty() || section.empty()) {
        return status;
    }
    auto read = [&](const char* key) { return IniRead(statusFilePath, section, key, "", kStatusReadChars); };
    if (code == kErrorCode) {
        status.errorType = read("ErrorType");
    }
    status.version = read("Version");
    status.downloaded = read("Downloaded");
    status.soulExtracted = read("SoulExtracted");
    status.averageSpeed = read("AverageSpeed");
    status.time = read("Time");
    return status;
}

// appKey, timestamp and secret are joined without separators. The sign is the six characters at
// index 7 of the 32-digit hex digest: a digest starting "0123456789ABCDEF" gives "789ABC".
std::string ReportSign(const std::string& appKey, const std::string& timeStamp, const std::string& secret) {
    const std::string digest = Md5UpperHex(appKey + timeStamp + secret);
    // OpenSSL may refuse MD5 (a FIPS-only configuration): no digest, no sign.
    return digest.size() == 32 ? digest.substr(7, 6) : std::string();
}

std::string BuildReportToken(const ReportSettings& settings, std::uint32_t timeStamp) {
    const std::string stamp = std::to_string(timeStamp);
    // An empty sign makes the whole token empty, which every caller treats as a report to drop.
    std::string sign = ReportSign(settings.appKey, stamp, settings.signSecret);
    if (sign.empty()) {
        return {};
    }
    Json::Value token(Json::objectValue);
    token["AppKey"] = settings.appKey;
    token["TimeStamp"] = stamp;
    token["Sign"] = std::move(sign);
    return Serialise(token);
}

std::string BuildReportToken(const ReportSettings& settings) {
    // The current time in seconds is truncated to 32 bits and sent as decimal text.
    return BuildReportToken(settings, static_cast<std::uint32_t>(std::time(nullptr)));
}

std::string ReportTokenHeader(const std::string& token) {
    return "_SD_TOKEN_: " + token;
}

std::string BuildEventJson(int code, const EventValues& values, const std::string& deviceId) {
    Json::Value eventValue(Json::objectValue);
    for (const auto& [key, value] : values) {
        std::string text = WideToAnsi(value);
        // Values whose text is empty are left out of EventValue, so an empty channel id or OS name
        // never appears.
        if (!text.empty()) {
            eventValue[key] = text;
        }
    }
    Json::Value body(Json::objectValue);
    body["EventValue"] = eventValue;
    body["DeviceID"] = deviceId;
    body["EventID"] = ReportEventId(code);
    return Serialise(body);
}

std::string BuildEventBody(const ReportContext& context, int code, const std::string& deviceId) {
    // A status supplied in the context takes precedence, and the file is read only without one.
    // Every empty status field then gets a default, so for example a missing Time is sent as
    // "00:00:00".
    EventStatus s = context.status ? *context.status : ReadEventStatus(context.statusFilePath, code);
    auto orDefault = [](std::string& text, const char* fallback) {
        if (text.empty()) {
            text = fallback;
        }
    };
    orDefault(s.errorType, "0");
    orDefault(s.soulExtracted, "0%");
    orDefault(s.downloaded, "0%");
    orDefault(s.time, "00:00:00");
    orDefault(s.averageSpeed, "0");
    orDefault(s.version, "0");

    EventValues values;
    if (code == kErrorCode) {
        values["errortype"] = s.errorType;
    }
    values["channelid"] = context.channelId;
    values["version"] = s.version;
    values["downloaded"] = s.downloaded;
    values["Aldmoorextracted"] = s.soulExtracted;
    values["averagespeed"] = s.averageSpeed;
    values["time"] = s.time;
    values["os"] = context.osName;
    return BuildEventJson(code, values, deviceId);
}

std::string BuildLaunchBody(const ReportContext& context, int code, const std::string& deviceId) {
    EventValues values;
    // Launch reports read no status file: only the version comes from the context, and the rest
    // are fixed zero values.
    values["version"] = context.version;
    values["downloaded"] = "0%";
    values["Aldmoorextracted"] = "0%";
    values["averagespeed"] = "0KB/S";
    values["time"] = "00:00:00";
    return BuildEventJson(code, values, deviceId);
}

// Returns 0 when there is no job or no token (the report is dropped) and 1 once posted, whatever
// the post's outcome. The device id is recomputed for every report.
int ReportThreadProc(std::unique_ptr<ReportJob> job) {
    if (job == nullptr || job->context == nullptr) {
        return 0;
    }
    const ReportContext& context = *job->context;
    const std::string token = BuildReportToken(context.settings);
    if (token.empty()) {
        LogDroppedReport(job->code);
        return 0;
    }
    const std::string body = BuildEventBody(context, job->code, GetDeviceId());
    Post(context.settings, ReportTokenHeader(token), body);
    return 1;
}

namespace {

// Detached report threads still running. Never destroyed, so a thread that outlives a waiter's
// time limit still finds it at the end of main.
struct RunningReports {
    std::mutex lock;
    std::condition_variable ended;
    int count = 0;
};

RunningReports& Running() {
    static RunningReports* running = new RunningReports;  // NOLINT: intentionally never freed
    return *running;
}

void CountedReportThread(std::unique_ptr<ReportJob> job) {
    ReportThreadProc(std::move(job));
    RunningReports& running = Running();
    std::lock_guard guard(running.lock);
    // Decremented only after the report ends; notify_all wakes every waiter so each can recheck
    // the count.
    --running.count;
    running.ended.notify_all();
}

}  // namespace

void ReportEventAsync(const ReportContext& context, int code) {
    RunningReports& running = Running();
    {
        std::lock_guard guard(running.lock);
        // The count rises before the thread starts, so a WaitForReports called right after cannot
        // miss this report. It is taken back if thread creation throws.
        ++running.count;
    }
    try {
        std::thread(CountedReportThread, MakeJob(context, code)).detach();
    } catch (const std::system_error&) {
        // No thread, no report: reports are never retried.
        std::lock_guard guard(running.lock);
        --running.count;
    }
}

bool WaitForReports(int timeoutMs) {
    RunningReports& running = Running();
    std::unique_lock guard(running.lock);
    // True once the count reaches zero within timeoutMs, and false on timeout; reports still
    // running keep going.
    return running.ended.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [&] { return running.count == 0; });
}

void ReportEventAndWait(const ReportContext& context, int code) {
    try {
        // Runs the report on its own thread and waits for it; if no thread can be made, the report
        // is silently skipped.
        std::thread(ReportThreadProc, MakeJob(context, code)).join();
    } catch (const std::system_error&) {
    }
}

// Posts on the caller's thread without touching the running-report count, so WaitForReports does
// not see it.
void ReportLaunchEvent(const ReportContext& context, int code) {
    const std::string token = BuildReportToken(context.settings);
    if (token.empty()) {
        LogDroppedReport(code);
        return;
    }
    const std::string body = BuildLaunchBody(context, code, GetDeviceId());
    Post(context.settings, ReportTokenHeader(token), body);
}

}  // namespace orvex
