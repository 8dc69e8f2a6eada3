#include "workflow/disk_need.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "down/include/nn_follow.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "workflow/finishing.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"
#include "workflow/seven_zip_callbacks.h"

namespace orvex {

namespace {

constexpr std::uint64_t kGigabyte = 1'000'000'000;
constexpr std::uint64_t kMegabyte = 1'000'000;

// value in tenths of unit, rounded up or down, as "12.3".
std::string Tenths(std::uint64_t value, std::uint64_t unit, bool up) {
    const std::uint64_t tenth = unit / 10;
    const std::uint64_t tenths = up ? value / tenth + (value % tenth != 0 ? 1 : 0) : value / tenth;
    char text[48];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64, tenths / 10, tenths % 10);
    return text;
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return {};
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::uint64_t OnDisk(std::uint64_t bytes, std::uint64_t unit) {
    unit = std::max<std::uint64_t>(unit, 1);
    return bytes / unit * unit + (bytes % unit != 0 ? unit : 0);
}

std::uint64_t StillToFetch(std::int64_t size, std::int64_t present, std::uint64_t unit) {
    if (size <= 0) {
        return 0;
    }
    const std::uint64_t whole = OnDisk(static_cast<std::uint64_t>(size), unit);
    const std::uint64_t held = present <= 0 ? 0 : OnDisk(static_cast<std::uint64_t>(present), unit);
    return whole > held ? whole - held : 0;
}

std::uint64_t BytesToPlace(const std::vector<IndexedFile>& files, std::uint64_t unit) {
    std::uint64_t total = 0;
    for (const IndexedFile& file : files) {
        // The extraction's own reading of the path: an unnamed item is written, a refused one not.
        const auto parts = SafeItemParts(file.path.empty() ? std::string_view("[Content]") : file.path);
        if (!parts || parts->empty()) {
            continue;
        }
        // The staging tree holds the item while what is there now stays until the item's commit
        // replaces it: a file in place frees nothing before the tree is whole.
        total += OnDisk(file.size, unit);
    }
    return total;
}

std::string NeedAndFreeText(std::uint64_t need, std::uint64_t free) {
    const std::uint64_t unit = need >= kGigabyte ? kGigabyte : kMegabyte;
    const char* name = unit == kGigabyte ? "GB" : "MB";
    return "需要 " + Tenths(need, unit, true) + " " + name + "，可用 " + Tenths(free, unit, false) + " " +
           name;
}

std::string DiskNeedStatusText(std::uint64_t need, std::uint64_t free) {
    return "磁盘空间不足: " + NeedAndFreeText(need, free);
}

std::string DiskNeedWarningText(const std::string& folder, std::uint64_t need, std::uint64_t free) {
    return "安装文件夹所在磁盘空间不足:\r\n" + folder + "\r\n" + NeedAndFreeText(need, free) +
           "。\r\n请腾出空间后点击继续, 或选择其他文件夹.";
}

std::string FreeSpaceLineText(std::optional<std::uint64_t> freeBytes) {
    return "请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: " +
           Tenths(freeBytes.value_or(0), kGigabyte, false) + " GB.";
}

std::string FirstMissingFolder(const std::string& path) {
    std::string missing;
    std::string at = WithoutTrailingSlashes(path);
    struct stat st {};
    while (!at.empty() && at != "/" && ::lstat(at.c_str(), &st) != 0 && errno == ENOENT) {
        missing = at;
        at = ParentOf(at);
    }
    return missing;
}

std::uint64_t OrvexDlg::DownloadStillMissing(const std::string& installDir, std::uint64_t unit,
                                             std::optional<std::int64_t> archivePresent) const {
    const std::string downloadDir = CollapseDoubledSeparators(installDir + "/" + kDownloadFolderName);
    // What is on the disk of a file: the whole file once it has its name, else its temporary's bytes
    // (a temporary whose bytes are not known counts as holding none).
    const auto present = [](const std::string& path, std::int64_t size) {
        return std::max(FileSize64(path), BytesPresent(TemporaryPathFor(path), size));
    };
    std::uint64_t missing = 0;
    const std::int64_t archiveSize = ExpectedSize(kArchiveName);
    if (!archivePresent) {
        archivePresent =
            m_archiveReady.load()
                ? archiveSize
                : present(CollapseDoubledSeparators(downloadDir + "/" + kArchiveName), archiveSize);
    }
    missing += StillToFetch(archiveSize, *archivePresent, unit);
    // Besides the release, the installation keeps small files of its own while it runs (the list,
    // its settings, the piece records and transfer tags, each rewritten through a second file): a
    // disk with room for the release alone would fill up on them.
    missing += kOwnRecordsUnits * std::max<std::uint64_t>(unit, 1);
    for (const std::vector<std::string>& names : {PackageUrls(), AltPackageUrls()}) {
        for (const std::string& listed : names) {
            const std::string name = listed.substr(listed.find_last_of('/') + 1);
            const std::int64_t size = ExpectedSize(name);
            missing +=
                StillToFetch(size, present(CollapseDoubledSeparators(installDir + "/" + name), size), unit);
        }
    }
    return missing;
}

std::optional<SpaceShortfall> OrvexDlg::StartShortfall() const {
    if (ExpectedSize(kArchiveName) <= 0) {
        return std::nullopt;  // the list is not known yet: the archive worker asks once it is
    }
    const std::string installDir = m_installDir.Get();
    const std::uint64_t need = DownloadStillMissing(installDir, AllocationUnit(installDir));
    const std::optional<std::uint64_t> free = FreeBytes(installDir);
    if (!free || *free >= need) {
        return std::nullopt;
    }
    return SpaceShortfall{need, *free};
}

std::optional<SpaceShortfall> OrvexDlg::IndexShortfall(
    const std::string& installDir, const std::vector<IndexedFile>& files,
    const std::function<std::int64_t()>& archivePresent) const {
    const std::uint64_t unit = AllocationUnit(installDir);
    const std::uint64_t toPlace = BytesToPlace(files, unit);
    // The transfer may still write: what it holds and what the disk has left are read together, after
    // the slow look at the tree, so that bytes landing meanwhile count once, on both sides.
    const std::int64_t present = archivePresent();
    const std::optional<std::uint64_t> free = FreeBytes(installDir);
    const std::uint64_t need = DownloadStillMissing(installDir, unit, present) + toPlace;
    if (!free || *free >= need) {
        return std::nullopt;
    }
    return SpaceShortfall{need, *free};
}

void OrvexDlg::RefuseForSpace(const SpaceShortfall& shortfall, SpaceCheck when) {
    m_lastError.store(kDiskFullError);
    const bool atStart = when != SpaceCheck::kIndex;
    // One record and one message until the user starts again; every refusal still stops.
    const bool first = !m_diskFull.exchange(true);
    if (first) {
        // The statistics see the refusal as the disk error it is, before the pause.
        RecordError("28");
    }
    if (when == SpaceCheck::kRestart) {
        // Nothing runs yet: the start stops before it begins, paused as it was.
        EnterPaused("no room");
    } else if (!Halted()) {
        OnPause();
    }
    if (atStart) {
        RemoveFoldersMadeForStart();
    }
    if (!first) {
        return;
    }
    const std::string installDir = m_installDir.Get();
    ShowStopped(DiskNeedStatusText(shortfall.need, shortfall.free));
    m_view.ShowMessage(DiskNeedWarningText(installDir, shortfall.need, shortfall.free), "提示");
    if (atStart) {
        // Nothing of this start is on the disk: another folder is as good a way on as making room.
        OnBrowseFolder();
    }
}

void OrvexDlg::RemoveFoldersMadeForStart() {
    const std::string made = WithoutTrailingSlashes(m_madeForStart.Get());
    if (made.empty()) {
        return;
    }
    m_madeForStart.Set({});
    const std::string downloadDir = WithoutTrailingSlashes(m_downloadDir.Get());
    if (downloadDir.empty() || (downloadDir != made && downloadDir.rfind(made + "/", 0) != 0)) {
        return;
    }
    // Later records live in memory only: a write would make the folder's file again.
    m_downloadFolderRemoved.store(true);
    RemoveTree(downloadDir);
    // The folders above it that the adoption made, as long as nothing else has come into them.
    for (std::string dir = ParentOf(downloadDir); dir.size() >= made.size() && dir.rfind(made, 0) == 0;
         dir = ParentOf(dir)) {
        if (::rmdir(dir.c_str()) != 0) {
            break;
        }
    }
}

}  // namespace orvex
