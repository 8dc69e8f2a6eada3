// Install on a folder that already holds the game: the folder is checked against the archive's
// index and only what is missing or damaged is fetched, instead of the whole archive again. The
// whole archive's path stays the answer whenever the heal cannot be trusted to be cheaper or
// sound: it is what a fresh folder gets, and it checks the archive against the list's hash.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "down/include/nn_follow.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "workflow/archive_index.h"
#include "workflow/download_list.h"
#include "workflow/download_phase.h"
#include "workflow/extract_progress.h"
#include "workflow/heal.h"
#include "workflow/install_check.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"

namespace orvex {
namespace {

constexpr int kEngineRecordTag = 999;
constexpr double kBytesPerMib = 1048576.0;
// Above this share of the archive a heal would fetch on one connection what the whole archive's
// transfer fetches in parallel pieces, and check less than the list's hash does.
constexpr std::uint64_t kHealShareLimitPercent = 50;

const char* const kCheckingText = "正在检查已安装的游戏文件...";

std::string CheckedAmountText(std::uint64_t checked, std::uint64_t total) {
    char text[96];
    std::snprintf(text, sizeof text, "已检查: %.1fMB/%.1fMB", static_cast<double>(checked) / kBytesPerMib,
                  static_cast<double>(total) / kBytesPerMib);
    return text;
}

// The first entry of the install folder (empty when none) but the installer's own download folder and the
// list's packages (which the package workers fetch there while the archive's transfer runs, so that a restart
// of a first installation would otherwise take them for an installed game).
std::string HoldsAnythingElse(const std::string& installDir, const std::set<std::string>& packages) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(installDir.c_str()), ::closedir);
    if (!dir) {
        return {};
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        // A package's temporary and its records carry its name and a suffix.
        const std::string stem = name.substr(0, name.find('.', name.find('.') + 1));
        if (name != "." && name != ".." && name != kDownloadFolderName && packages.count(name) == 0 &&
            packages.count(stem) == 0) {
            return name;
        }
    }
    return {};
}

// Some file the index lists is in the folder: the release (or an earlier one) was installed
// there. Only names are looked at; the check reads the files.
bool AnyListedFilePresent(const std::string& installDir, const ItemTable& table) {
    for (const IndexItem& item : table.items) {
        struct stat st {};
        if (!item.isFolder && ::lstat((installDir + "/" + item.path).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            return true;
        }
    }
    return false;
}

// The index's temporary goes however the heal ends: the next start fetches the index again, and a
// download folder left behind by the finishing's removal would be the only trace of it.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { ::unlink(path.c_str()); }
};

// The stage shown to scripts and the window, back to none however the heal ends.
class StageScope {
public:
    explicit StageScope(std::atomic<OrvexDlg::HealStage>& stage) : m_stage(stage) {}
    ~StageScope() { m_stage.store(OrvexDlg::HealStage::kNone); }
    StageScope(const StageScope&) = delete;
    StageScope& operator=(const StageScope&) = delete;

private:
    std::atomic<OrvexDlg::HealStage>& m_stage;
};

}  // namespace

bool OrvexDlg::HealInstead(const std::shared_ptr<DownloadJob>& job, const std::string& installDir) {
    const std::string archivePath = CollapseDoubledSeparators(job->downloadFolder + "/" + kArchiveName);
    // An archive on the disk, or one partly fetched, is the earlier start's to finish: its hash
    // covers every byte, which a heal cannot say of what it fetches.
    std::set<std::string> packages;
    for (const ListEntry& entry : ListEntries()) {
        if (entry.name != kArchiveName && entry.name != kArchiveIndexListName) {
            packages.insert(entry.name);
        }
    }
    if (m_archiveReady.load() || FileSize64(archivePath) >= 0 ||
        FileSize64(TemporaryPathFor(archivePath)) >= 0) {
        return false;
    }
    const std::string found = HoldsAnythingElse(installDir, packages);
    if (found.empty()) {
        return false;
    }
    const std::int64_t size = ExpectedSize(kArchiveName);
    const std::vector<std::string> paths = ArchiveUrls();
    if (size <= 0 || paths.empty()) {
        return false;
    }
    // The host this start chose first, then the configuration's others.
    std::vector<std::string> urls{job->baseUrl + paths.front()};
    for (const std::string* base : {&m_config.m_domainUrl, &m_config.m_sourceIp}) {
        if (!base->empty() && *base != job->baseUrl) {
            urls.push_back(*base + paths.front());
        }
    }
    const auto archiveBytes = static_cast<std::uint64_t>(size);
    HealSummary summary;
    summary.archiveBytes = archiveBytes;
    const auto decline = [this, &summary, &found](const std::string& why) {
        std::fprintf(stderr, "heal: the whole archive instead: %s (the folder holds %s)\n", why.c_str(),
                     found.c_str());
        summary.declined = why;
        m_healSummary.Set(summary);
        return false;
    };

    ArmHealStop();
    const StageScope stage(m_healStage);
    m_healStage.store(HealStage::kIndex);
    const RemoveOnExit index{archivePath + kArchiveIndexSuffix};
    const IndexFetch fetch = FetchArchiveIndex(urls, archiveBytes, index.path, &m_healStop);
    if (fetch.result == IndexFetchResult::kStopped || Halted()) {
        return true;
    }
    if (fetch.result != IndexFetchResult::kOk) {
        return decline(fetch.result == IndexFetchResult::kNoRanges
                           ? std::string("the hosts do not serve parts of the archive")
                       : fetch.result == IndexFetchResult::kBadIndex ? DescribeIndexError(fetch.indexError)
                                                                     : "no index: " + fetch.message);
    }
    // The index names every block a heal trusts by its items' CRCs: only one the list vouches for
    // is taken, or another build's blocks would reach the folder unchecked by the list's hash.
    switch (CheckIndexAgainstList(fetch.index, ExpectedSize(kArchiveIndexListName),
                                  ExpectedHash(kArchiveIndexListName))) {
        case IndexVouch::kMatches:
            break;
        case IndexVouch::kUnlisted:
            return decline("the release list does not vouch for the archive's index");
        case IndexVouch::kDiffers:
            return decline("the archive's index differs from the one the release list names");
    }
    summary.indexBytes = fetch.index.fetchedBytes;
    ItemTable table;
    std::string why;
    if (!ReadItemTable(fetch.index, &table, &why)) {
        return decline(why);
    }
    if (!AnyListedFilePresent(installDir, table)) {
        return decline("no file of the release is in the folder");
    }

    // The check: the busy indicator StartDownload showed stays, the bar follows the bytes read. Only
    // the window's bar moves: the position the workflow keeps (which a pause saves for Continue) is
    // the download's, and the window shows it again once the check ends.
    m_healStage.store(HealStage::kCheck);
    m_checkPercent.store(0);
    m_view.SetText(ctl::kStatusLabel, kCheckingText);
    m_view.SetBarPos(ctl::kMainBar, 0);
    int shown = -1;
    CheckOptions options;
    options.stop = &m_healStop;
    options.progress = [this, &shown](std::uint64_t checked, std::uint64_t total) {
        const int percent = total == 0 ? 100 : static_cast<int>(checked * 100 / total);
        if (percent == shown) {
            return;
        }
        shown = percent;
        m_checkPercent.store(percent);
        m_view.SetBarPos(ctl::kMainBar, percent);
        m_view.SetText(ctl::kAmountLabel, CheckedAmountText(checked, total));
    };
    const FolderCheck check = CheckFolder(installDir, table, options);
    SetBarPos(ctl::kMainBar, BarPos(ctl::kMainBar));
    if (check.stopped || Halted()) {
        return true;
    }
    summary.ran = true;
    summary.checkedBytes = check.checkedBytes;
    summary.items = table.items.size();
    summary.damaged = check.damaged.size();
    summary.needBytes = check.healBytes;
    for (const DamagedItem& item : check.damaged) {
        std::fprintf(stderr, "heal: %s: %s\n", item.path.c_str(), DamageKindName(item.kind));
    }
    if (check.healBytes * 100 > archiveBytes * kHealShareLimitPercent) {
        return decline(std::to_string(check.damaged.size()) + " of " + std::to_string(table.items.size()) +
                       " items differ, in " + std::to_string(check.healBytes) + " of the archive's " +
                       std::to_string(archiveBytes) + " bytes");
    }

    const double packagesMb = m_packagesMb.load();
    if (!check.Whole()) {
        // What the user waits for is what is fetched: the amount counts the blocks, not the archive.
        m_healStage.store(HealStage::kTransfer);
        m_totalMb.store(packagesMb + static_cast<double>(check.healBytes) / kBytesPerMib);
        SetBarPos(ctl::kMainBar, 0);
        m_view.SetText(ctl::kStatusLabel, "下载中...");
        const std::uint32_t began = GetTickCount32();
        HealRequest request;
        request.table = &table;
        request.check = &check;
        request.urls = urls;
        request.index = fetch.index;
        request.installDir = installDir;
        request.downloadDir = job->downloadFolder;
        request.stop = &m_healStop;
        request.progress = [&job, began](std::uint64_t fetched, std::uint64_t total) {
            const NN_NotifyTarget* window = job->window;
            if (window == nullptr || window->post == nullptr) {
                return;
            }
            NN_CurlJob record{};
            record.kind = NN_JOB_KIND_ARCHIVE;
            record.status = fetched < total ? 1 : 0;
            record.current = static_cast<long long>(fetched);
            record.remoteLength = static_cast<double>(total);
            const std::uint32_t elapsed = GetTickCount32() - began;
            record.speed = elapsed == 0 ? 0 : static_cast<double>(fetched) / elapsed;
            window->post(window->context, WM_ENGINE_PROGRESS, &record, sizeof record, kEngineRecordTag);
        };
        SetDownloadBusy(m_archiveDownloadBusy, true);
        const HealResult healed = HealFolder(request);
        SetDownloadBusy(m_archiveDownloadBusy, false);
        summary.fetchedBytes = healed.fetchedBytes;
        if (!healed.ok) {
            if (healed.failure == HealFailure::kStopped || Halted()) {
                m_healSummary.Set(summary);
                return true;
            }
            m_totalMb.store(packagesMb + m_archiveMb.load());
            return decline(healed.message);
        }
        m_archiveDoneBytes.store(static_cast<double>(check.healBytes));
    }
    summary.healed = true;
    m_healSummary.Set(summary);
    std::fprintf(
        stderr, "heal: %zu of %zu items fetched, %llu bytes of the archive's %llu (index %llu)\n",
        check.damaged.size(), table.items.size(), static_cast<unsigned long long>(summary.fetchedBytes),
        static_cast<unsigned long long>(archiveBytes), static_cast<unsigned long long>(summary.indexBytes));
    if (check.Whole()) {
        m_totalMb.store(packagesMb);
    }

    // The archive's part is done: the packages as after a verified archive, the extraction's bar and
    // milestones as after an extraction, then the finishing.
    StartPackageWorker(job);
    job->alternate.store(1);
    StartPackageWorker(job);
    m_archiveReady.store(true);
    m_archiveExtracted.store(true);
    RefreshProgress();
    if (const NN_NotifyTarget* window = job->window; window != nullptr && window->post != nullptr) {
        const ProgressBlock whole{check.totalBytes, check.totalBytes};
        m_extractPosted.fetch_add(1);
        window->post(window->context, WM_EXTRACT_PROGRESS, &whole, sizeof whole,
                     static_cast<int>(kExtractProgressTag));
        AwaitExtractProgressHandled();
    } else {
        SetBarPos(ctl::kExtractBar, 100);
    }
    CheckAllDone();
    return true;
}

}  // namespace orvex
