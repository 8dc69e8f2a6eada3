/*
 * Writes status records into an INI file whose path is held behind a mutex so any thread can read
 * or change it. CreateStatusFile builds the file from a template that lists every event section
 * with its empty keys. MakeStatusRecord turns the raw values into display texts, and
 * WriteStatusRecord writes one key at a time into the event's section. The dialog's
 * WriteStatusRecord collects its current values, and RecordStep writes them before passing the
 * same record to the event sink.
 */
#include "workflow/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/fd_io.h"
#include "platform/ini.h"
#include "workflow/orvex_dlg.h"

namespace orvex {

// Written at each download start and read when the status is recorded, so both sides use an
// atomic.
std::atomic<std::uint32_t> g_downloadStartTick{0};

namespace {

std::mutex& PathLock() {
    static std::mutex lock;
    return lock;
}

std::string& PathValue() {
    static std::string path;
    return path;
}

// Written in this order in every section of the template; the "Error" section gets "ErrorType"
// before them.
constexpr std::array<std::string_view, 5> kKeys = {"Version", "Downloaded", "SoulExtracted", "AverageSpeed",
                                                   "Time"};

bool WriteAll(int fd, const std::string& text) {
    return WriteFully(fd, text.data(), text.size());
}

}  // namespace

std::string StatusFilePath() {
    std::lock_guard guard(PathLock());
    return PathValue();
}

void SetStatusFilePath(std::string path) {
    std::lock_guard guard(PathLock());
    PathValue() = std::move(path);
}

std::string_view StatusSectionName(int code) {
    const EventNames* names = EventNamesOf(code);
    return names != nullptr ? names->section : std::string_view();
}

std::string FormatElapsed(std::uint32_t now, std::uint32_t start) {
    // The unsigned subtraction survives a tick wrap: now 5 and start 0xFFFFFFFB give 10 ms.
    const std::uint32_t d = now - start;
    // For example, 3723000 ms gives 1 h, 2 min and 3 s, formatted as "01:02:03"; hours are taken
    // modulo one day.
    const unsigned hours = (d % 86400000u) / 3600000u;
    const unsigned minutes = (d % 3600000u) / 60000u;
    const unsigned seconds = (d % 60000u) / 1000u;
    char text[32];
    std::snprintf(text, sizeof text, "%.2u:%.2u:%.2u", hours, minutes, seconds);
    return text;
}

std::string StatusFileTemplate() {
    std::string text;
    for (const EventNames& names : kEventNames) {
        text += "[";
        text += names.section;
        text += "]\r\n";
        if (names.section == "Error") {
            text += "ErrorType=\r\n";
        }
        for (auto key : kKeys) {
            text += key;
            text += "=\r\n";
        }
        text += "\r\n";
    }
    return text;
}

bool CreateStatusFile(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    // The file lies in the install folder, which others may reach: a link planted there is never
    // followed (the open fails with ELOOP and nothing is written).
    int fd = OpenOwnFile(path, O_RDONLY, false);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Any failure other than a missing file, such as ELOOP from a link, ends here without creating
    // anything.
    if (errno != ENOENT) {
        return false;
    }
    // O_EXCL: a file that appeared since the test above is another writer's and stays as it is.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno != EEXIST) {
            return false;
        }
        // The file another writer created counts as success as long as it can be opened.
        fd = OpenOwnFile(path, O_RDONLY, false);
        if (fd >= 0) {
            ::close(fd);
        }
        return fd >= 0;
    }
    const bool written = WriteAll(fd, StatusFileTemplate());
    ::close(fd);
    // A short write leaves a partial file behind, and a later call treats it as existing.
    return written;
}

std::uint32_t TruncateToUnsigned(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // Truncation through a 64-bit integer, then the low 32 bits, as the x86 conversion did.
    if (value >= 9223372036854775807.0 || value <= -9223372036854775808.0) {
        return 0;
    }
    // For example, 512.7 gives 512, and −1.5 gives −1, whose low 32 bits are 4294967295.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

StatusRecord MakeStatusRecord(int code, std::string_view errorType, const StatusValues& values,
                              std::uint32_t now) {
    char downloaded[32];
    char extracted[32];
    char speed[32];
    // A percentage of 45 becomes "45%" and a speed of 512.7 becomes "512KB/S".
    std::snprintf(downloaded, sizeof downloaded, "%d%%", values.percent);
    std::snprintf(extracted, sizeof extracted, "%d%%", values.extracted);
    std::snprintf(speed, sizeof speed, "%uKB/S",
                  static_cast<unsigned>(TruncateToUnsigned(values.averageSpeed)));
    StatusRecord record;
    if (code == kEventError) {
        record.errorType = errorType;
    }
    record.version = values.version;
    record.downloaded = downloaded;
    record.soulExtracted = extracted;
    record.averageSpeed = speed;
    // FormatElapsed(0, 0) gives "00:00:00" before the first start.
    record.time = values.started ? FormatElapsed(now, values.elapsedFrom) : FormatElapsed(0, 0);
    return record;
}

StatusRecord WriteStatusRecord(const std::string& path, int code, std::string_view errorType,
                               const StatusValues& values, std::uint32_t now) {
    StatusRecord record = MakeStatusRecord(code, errorType, values, now);
    const std::string_view section = StatusSectionName(code);
    // The record is still returned, so callers can report it even when nothing is stored.
    if (path.empty() || section.empty()) {
        return record;
    }
    if (code == kEventError) {
        // Each key is a separate INI write and their results are ignored; IniLinks::Refuse is
        // passed for every write.
        IniWrite(path, section, "ErrorType", record.errorType, IniLinks::Refuse);
    }
    IniWrite(path, section, "Version", record.version, IniLinks::Refuse);
    IniWrite(path, section, "Downloaded", record.downloaded, IniLinks::Refuse);
    IniWrite(path, section, "SoulExtracted", record.soulExtracted, IniLinks::Refuse);
    IniWrite(path, section, "AverageSpeed", record.averageSpeed, IniLinks::Refuse);
    IniWrite(path, section, "Time", record.time, IniLinks::Refuse);
    return record;
}

StatusRecord OrvexDlg::WriteStatusRecord(int code, std::string_view errorType) {
    StatusValues values;
    values.version = Version();
    values.percent = m_percent.load();
    values.extracted = BarPos(ctl::kExtractBar);
    values.averageSpeed = m_avgSpeed.load();
    values.elapsedFrom = g_downloadStartTick.load();
    // The state leaves Idle with the first start and never comes back to it.
    values.started = m_phaseState.load() != WorkflowState::Idle;
    // Once the download folder has gone (the installation finished) the record lives in memory only:
    // a write would make the folder's file again or fail.
    const std::string path = m_downloadFolderRemoved.load() ? std::string() : StatusFilePath();
    return orvex::WriteStatusRecord(path, code, errorType, values, GetTickCount32());
}

void OrvexDlg::RecordStep(int code, std::string_view errorType, bool wait) {
    // The record is written to the file before the event sink is checked, so the status file is
    // updated even when nothing listens.
    const StatusRecord record = WriteStatusRecord(code, errorType);
    if (m_events == nullptr) {
        return;
    }
    if (wait) {
        // The wait flag picks between the sink's waiting and asynchronous reports; both receive
        // the same record that was just written.
        m_events->ReportEventAndWait(code, record);
    } else {
        m_events->ReportEventAsync(code, record);
    }
}
}  // namespace orvex
