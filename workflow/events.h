// The workflow's events and the one way it raises them. Every user-visible step makes its status
// record, stores it in the status file and raises its event with the same record: the report sends
// the figures the workflow holds, also once the status file has gone with the download folder.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orvex {

enum EventCode : int {
    kEventDownloaded = 1,
    kEventInstall = 2,
    kEventQuit = 3,
    kEventPlay = 4,
    kEventLaunch = 5,
    kEventPause = 6,
    kEventContinue = 7,
    kEventReady2Play = 8,
    kEventMd5Check = 9,
    kEventDecompress = 10,
    kEventError = 11,
};

// Each event's reported name and the status-file section that holds its record, for codes 1 to 11.
// Shared with the reports, which read the record back by these names.
struct EventNames {
    std::string_view eventId;
    std::string_view section;
};

inline constexpr std::array<EventNames, 11> kEventNames = {{
    {"Downloaded", "Downloaded"},
    {"Install", "Install"},
    {"Quit", "Quit"},
    {"Play", "Play"},
    {"LaunchDler", "Init"},
    {"Pause", "Pause"},
    {"Continue", "Continue"},
    {"Ready2Play", "Finish"},
    {"Md5Check", "CheckStatus"},
    {"Decompress", "Decompress"},
    {"Error", "Error"},
}};

// The names of code, or nothing for a code outside 1 to 11.
inline const EventNames* EventNamesOf(int code) {
    if (code < 1 || code > static_cast<int>(kEventNames.size())) {
        return nullptr;
    }
    return &kEventNames[static_cast<std::size_t>(code - 1)];
}

// "Downloaded" ... "Error" for codes 1 to 11; empty text for any other code.
std::string_view EventName(int code);

// The texts of one status record, as the status file stores them; errorType is set for code 11 only.
struct StatusRecord {
    std::string errorType;
    std::string version;
    std::string downloaded;
    std::string soulExtracted;
    std::string averageSpeed;
    std::string time;
};

// Where events go. The telemetry module implements it with signed reports; until one is plugged in
// events go nowhere. Both calls may come from any thread.
class EventReporter {
public:
    virtual ~EventReporter() = default;
    // Starts the report of code with its record on a thread of its own and returns at once.
    virtual void ReportEventAsync(int code, const StatusRecord& record) = 0;
    // Reports code and returns once that report has ended (the play step waits for its report).
    virtual void ReportEventAndWait(int code, const StatusRecord& record) = 0;
};

}  // namespace orvex
