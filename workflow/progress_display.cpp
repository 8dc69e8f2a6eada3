#include "workflow/progress_display.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "platform/drives.h"
#include "workflow/orvex_dlg.h"
#include "workflow/status_file.h"

namespace orvex {

namespace {

constexpr int kRecordTag = 999;
constexpr double kBytesPerMib = 1048576.0;
constexpr std::uint32_t kStaleSpeedMs = 5000;
constexpr int kMilestones[6] = {1, 5, 10, 30, 70, 100};

template <typename... Args>
std::string Format(const char* format, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

}  // namespace

std::string SpeedText(double totalSpeed) {
    if (totalSpeed >= 1024) {
        return Format("速度: %.1f MB/S", totalSpeed / 1024);
    }
    return Format("速度: %.2f KB/S", totalSpeed);
}

std::string TimeLeftText(std::uint64_t secondsLeft) {
    const std::uint64_t minutes = secondsLeft / 60;
    const std::uint64_t seconds = secondsLeft % 60;
    if (minutes > 30 || seconds == 0) {
        return "--:--:--";
    }
    return Format("预计时间: 00:%.2d:%.2d", static_cast<int>(minutes), static_cast<int>(seconds));
}

std::string AmountText(double downloadedMb, double totalMb) {
    return Format("下载量: %.1fMB/%.1fMB", downloadedMb, totalMb);
}

int DownloadPercent(double downloadedMb, double totalMb) {
    if (!(totalMb > 0)) {
        return 0;
    }
    const double percent = downloadedMb / totalMb * 100;
    // Byte counts above the list's total (a host serving larger files) are the whole of it.
    return percent >= 100 ? 100 : static_cast<int>(percent);
}

int ExtractPercent(std::uint64_t total, std::uint64_t completed) {
    const std::uint64_t totalMib = total >> 20;
    const std::uint64_t completedMib = completed >> 20;
    // Under 1 MiB the whole-MiB figures are both 0: compare the bytes instead. Integer arithmetic
    // truncates exactly where a float quotient can round up to the next percent. A count beyond twice
    // the total shows as twice (the bar ignores either), which keeps the product within 64 bits.
    const std::uint64_t whole = totalMib == 0 ? total : totalMib;
    const std::uint64_t part = totalMib == 0 ? completed : completedMib;
    if (whole == 0) {
        return 0;
    }
    const std::uint64_t percent = std::min<std::uint64_t>(part, whole * 2) * 100 / whole;
    return static_cast<int>(percent);
}

std::string DiskSpaceWarningText() {
    return "请您预留15G存储空间用以安装《Aldmoor》。\r\n该磁盘存储空间不足，\r\n请选择其他磁盘.";
}

std::string DiskSpaceStatusText(const std::string& folder) {
    return folder.empty() ? std::string("磁盘空间不足") : "磁盘空间不足: " + folder;
}

std::string ListUnavailableText() {
    return "无法从下载服务器获取文件列表,请检查网络后重试.";
}

std::string ExtractObstacleStatusText(const std::string& where) {
    return "无法解压到安装文件夹: " + where;
}

std::string ExtractObstacleWarningText(const std::string& where) {
    return "游戏已下载并校验, 但无法解压到安装文件夹:\r\n" + where +
           "\r\n请处理该文件夹后点击继续, 不会重新下载.";
}

int OrvexDlg::OnEngineProgress(const NN_CurlJob* job, int tag) {
    if (job == nullptr || tag != kRecordTag) {
        return 0;
    }
    ShowDownloadProgress(*job);
    CheckDiskSpace();
    return 0;
}

void OrvexDlg::ShowDownloadProgress(const NN_CurlJob& job) {
    std::lock_guard guard(m_displayLock);
    const double credits[5] = {m_archiveDoneBytes.load(), m_glimDoneBytes.load(), m_dataDoneBytes.load(),
                               m_altGlimDoneBytes.load(), m_altDataDoneBytes.load()};
    // A credit is a whole file present and verified: its figure is the file's size, whatever
    // report about it arrives late.
    for (int i = 0; i < 5; ++i) {
        if (credits[i] != 0) {
            m_kindBytes[i] = credits[i];
        }
    }
    if (job.kind >= NN_JOB_KIND_ARCHIVE && job.kind <= NN_JOB_KIND_DATA_1) {
        const int i = job.kind - 1;
        if (job.current != 0) {
            m_kindBytes[i] = std::max(credits[i], static_cast<double>(job.current));
        }
        m_kindSpeed[i] = job.speed;
        m_kindTick[i] = GetTickCount32();
    }

    double bytes = 0;
    for (double kindBytes : m_kindBytes) {
        bytes += kindBytes;
    }
    const double totalMb = m_totalMb.load();
    m_downloadedMb = bytes / kBytesPerMib;
    int percent = DownloadPercent(m_downloadedMb, totalMb);

    const std::uint32_t now = GetTickCount32();
    for (int i = 0; i < 5; ++i) {
        if (now - m_kindTick[i] > kStaleSpeedMs) {
            m_kindSpeed[i] = 0;
        }
    }
    if (!m_archiveDownloadBusy.load()) {
        m_kindSpeed[0] = 0;
    }
    m_totalSpeed = 0;
    for (double speed : m_kindSpeed) {
        m_totalSpeed += speed;
    }

    const double average = (TruncateToUnsigned(m_avgSpeed.load()) + m_lastTotalSpeed) * 0.5;
    m_avgSpeed.store(average);
    // No speed yet leaves the time unknown rather than dividing by zero; nothing left to fetch (or
    // more on disk than listed) leaves none.
    const std::uint32_t averageWhole = TruncateToUnsigned(average);
    const double left =
        averageWhole == 0 ? 0 : std::max(0.0, (totalMb - m_downloadedMb) * 1024 / averageWhole);
    // Cut on 64 bits: a 32-bit cut of a long time could wrap to a short one.
    const std::uint64_t secondsLeft = left < 1e18 ? static_cast<std::uint64_t>(left) : 1000000000000000000ull;

    const bool complete = m_archiveReady.load() && m_packagesReady.load() && m_altPackagesReady.load();
    if (complete) {
        // Nothing is transferred any more: no speed, no time left.
        for (double& speed : m_kindSpeed) {
            speed = 0;
        }
        m_totalSpeed = 0;
        m_view.SetText(ctl::kSpeedLabel, SpeedText(0));
    }
    // Reports still queued when a pause stopped the transfers must not say they run, nor hide why
    // they stopped: a refusal for space once the archive is whole comes at 99 % and more, and an
    // install folder in the way of the extraction comes once every file has arrived.
    const bool halted = Halted();
    if (percent >= 99 || complete) {
        percent = 100;
        if (!halted || (complete && m_phaseState.load() != WorkflowState::Paused)) {
            m_view.SetText(ctl::kStatusLabel, "下载完成");
        }
    } else if (!halted) {
        m_view.SetText(ctl::kStatusLabel, "下载中...");
    }
    m_percent.store(percent);

    if (m_totalSpeed != 0) {
        m_view.SetText(ctl::kSpeedLabel, SpeedText(m_totalSpeed));
        m_zeroSpeedCount = 0;
    } else {
        m_zeroSpeedCount = m_zeroSpeedCount >= 2 ? 0 : m_zeroSpeedCount + 1;
    }
    if (m_totalSpeed < 0 && percent < 99) {
        m_view.SetText(ctl::kSpeedLabel, SpeedText(0));
        m_view.SetText(ctl::kStatusLabel, "网络错误");
    }
    m_view.SetText(ctl::kTimeLeftLabel, TimeLeftText(secondsLeft));
    m_view.SetText(ctl::kAmountLabel, AmountText(m_downloadedMb, totalMb));

    const int saved = m_savedPercent.load();
    if (saved != 0) {
        SetBarPos(ctl::kMainBar, saved);
    }
    if (saved < percent) {
        SetBarPos(ctl::kMainBar, percent);
    }
    m_lastTotalSpeed = m_totalSpeed;

    for (int i = 0; i < 6; ++i) {
        if (kMilestones[i] == 100 && percent == 100) {
            m_view.Show(ctl::kTimeLeftLabel, false);
        }
        // 100 % is the end of every download, which 99 % shown as 100 is not yet.
        const bool reached = kMilestones[i] == 100 ? complete : percent >= kMilestones[i];
        if (!reached) {
            continue;
        }
        if (!m_downloadMilestones[i]) {
            m_downloadMilestones[i] = true;
            // A transfer's report that arrives after the end is not a milestone of this installation.
            if (m_phaseState.load() != WorkflowState::Finished) {
                RecordStep(kEventDownloaded);
            }
        }
    }
}

void OrvexDlg::CheckDiskSpace() {
    const std::string installDir = m_installDir.Get();
    double downloadedMb = 0;
    {
        std::lock_guard guard(m_displayLock);
        downloadedMb = m_downloadedMb;
    }
    const double totalMb = m_totalMb.load();
    if (!(totalMb > 0 && downloadedMb > 0 && totalMb > downloadedMb)) {
        return;
    }
    // In bytes: whole gigabytes rounded down would stop a 20 MB download on a disk with 0.9 GB free.
    const std::optional<std::uint64_t> free = FreeBytes(installDir);
    if (!free || (totalMb - downloadedMb) * kBytesPerMib <= static_cast<double>(*free)) {
        return;
    }
    // The box is modal: reports keep arriving while it is open, and each would open another.
    if (m_diskWarningOpen.exchange(true)) {
        return;
    }
    // What is left to fetch does not fit: stop before the disk fills, once, with Continue.
    if (m_phaseState.load() == WorkflowState::Downloading ||
        m_phaseState.load() == WorkflowState::SecondHost) {
        StopForDiskSpace(installDir);
    }
    m_diskWarningOpen.store(false);
}

int OrvexDlg::OnExtractProgress(const ProgressBlock* counts, int tag) {
    if (counts == nullptr || tag != kExtractProgressTag) {
        return 1;
    }
    const int percent = ExtractPercent(counts->total, counts->completed);
    if (m_archiveDownloadBusy.load()) {
        // The screen shows the transfer while it runs; the extraction's place is kept for its
        // milestones and shown once the transfer has ended.
        if (percent >= 0 && percent <= 100) {
            m_extractBarPos.store(percent);
        }
    } else {
        SetBarPos(ctl::kExtractBar, percent);
    }
    // Once the installation has finished only Play is reported: a message that arrives that late
    // moves the bar but raises no milestone.
    if (m_phaseState.load() != WorkflowState::Finished) {
        m_extractMilestones.ReportExtractionMilestone(BarPos(ctl::kExtractBar),
                                                      [this](int) { RecordStep(kEventDecompress); });
    }
    NoteExtractProgressHandled();
    return 1;
}

}  // namespace orvex
