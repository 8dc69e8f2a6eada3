// The status file "downinfo.ini" in the download folder: one section per event with the values
// current when the event happened. The workflow keeps the same records in memory and raises each
// event with its record, so the file is a trace and no report depends on reading it back.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "workflow/events.h"

namespace orvex {

// The status file's path; empty until the install command sets it, and while it is empty status
// writes store nothing. Safe from any thread.
std::string StatusFilePath();
void SetStatusFilePath(std::string path);

// Tick of the last start of the download; the status file's "Time" is measured from it.
extern std::atomic<std::uint32_t> g_downloadStartTick;

// Section of the status file for an event code ("Downloaded" ... "Error"; code 5 is "Init");
// empty text for any other code.
std::string_view StatusSectionName(int code);

// "%.2d:%.2d:%.2d" hours (wrapping after 24), minutes and seconds between two millisecond ticks,
// taking now - start as an unsigned 32-bit difference.
std::string FormatElapsed(std::uint32_t now, std::uint32_t start);

// The whole text of a new status file: eleven sections with empty values, CR LF line ends.
std::string StatusFileTemplate();

// Creates the file at path with the template when nothing can be read there yet; an existing file
// is left as it is. False when the file cannot be created or written whole.
bool CreateStatusFile(const std::string& path);

// The values one record stores.
struct StatusValues {
    std::string version;      // release identifier, empty before it is known
    int percent = 0;          // download percentage
    int extracted = 0;        // extraction bar position
    double averageSpeed = 0;  // KB/S, stored truncated
    std::uint32_t elapsedFrom = 0;
    bool started = true;  // false before the first start: the time is then "00:00:00"
};

// The texts of the record of code: errorType for code 11 only, the time since elapsedFrom.
StatusRecord MakeStatusRecord(int code, std::string_view errorType, const StatusValues& values,
                              std::uint32_t now);

// Writes the record into the section of code: "ErrorType" (code 11 only), "Version", "Downloaded",
// "SoulExtracted", "AverageSpeed" and "Time", one INI write each. Nothing for an empty path or an
// unknown code; failures are ignored. Returns the record, written or not.
StatusRecord WriteStatusRecord(const std::string& path, int code, std::string_view errorType,
                               const StatusValues& values, std::uint32_t now);

// The truncation to an unsigned 32-bit number that the speed figures go through, defined for
// every double (NaN gives 0; values beyond the 64-bit range saturate before the cut).
std::uint32_t TruncateToUnsigned(double value);

}  // namespace orvex
