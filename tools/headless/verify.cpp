/*
 * RunVerify checks an installed game folder against the release without fetching the archive
 * itself, and with heal set it repairs the damage. It loads the given configuration into an
 * OrvexDlg driven by a SilentView, fetches the release list, then fetches the archive's index over
 * Range requests. It checks that index against the list's entry, reads the item table from it and
 * compares the folder's files with it. A heal then fetches only the damaged blocks through
 * HealFolder. A "phase:" line is written and flushed before each step, and a LeaveNoTrace built
 * once the download folder exists clears what the run left there on every later return.
 */
#include "tools/headless/verify.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/files.h"
#include "platform/resources.h"
#include "tools/headless/headless.h"
#include "workflow/archive_index.h"
#include "workflow/config.h"
#include "workflow/disk_need.h"
#include "workflow/download_list.h"
#include "workflow/extract_archive.h"
#include "workflow/heal.h"
#include "workflow/install_check.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"

namespace orvex::headless {
namespace {

// A check asks nothing and shows nothing: the questions' cancelling answers, no window.
class SilentView final : public WorkflowView {
public:
    explicit SilentView(std::string installDir) : m_installDir(std::move(installDir)) {}
    void Show(int, bool) override {}
    void Enable(int, bool) override {}
    void SetText(int, const std::string&) override {}
    void SetCheck(int, bool) override {}
    void SetBarPos(int, int) override {}
    void SetBarStyle(int, int) override {}
    void StartAnimation(int) override {}
    void StopAnimation(int) override {}
    void StartTimer(int, unsigned) override {}
    void StopTimer(int) override {}
    void Minimize() override {}
    void ShowAgreement() override {}
    void HideWindows() override {}
    bool AskYesNo(const std::string&, const std::string&) override { return false; }
    void ShowMessage(const std::string&, const std::string&) override {}
    std::optional<std::string> ChooseFolder(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    // Only the folder box answers, with INSTALL_DIR exactly as given; every other control reads as
    // empty.
    std::string ReadText(int control) override {
        return control == ctl::kFolderBox ? m_installDir : std::string();
    }

private:
    const std::string m_installDir;
};

// Removes, when it ends, what the check put into the install folder: the list, the index's
// temporary, and the download folder (and the folders above it) when the check made them.
class LeaveNoTrace {
public:
    LeaveNoTrace(std::string downloadDir, std::string made)
        : m_downloadDir(std::move(downloadDir)), m_made(std::move(made)) {}
    // The three names are unlinked whether or not they exist, and the results are not checked, so
    // one that is missing changes nothing.
    ~LeaveNoTrace() {
        for (const std::string& name : {std::string(kListFile), std::string(kListFile) + ".bv!",
                                        std::string(kArchiveName) + kArchiveIndexSuffix}) {
            ::unlink((m_downloadDir + "/" + name).c_str());
        }
        // An empty m_made means the download folder existed before the check, so no folder is
        // removed.
        if (m_made.empty()) {
            return;
        }
        // Up from the download folder to the first folder the check made, each only when empty.
        std::string folder = m_downloadDir;
        // The climb ends when rmdir fails on a folder that is not empty, or when the path gets
        // shorter than m_made, so folders that existed before stay. For example, with m_made
        // "/a/b" and download folder "/a/b/c", it removes "/a/b/c", then "/a/b", then stops at
        // "/a" because 2 < 4.
        while (folder.size() >= m_made.size()) {
            if (::rmdir(folder.c_str()) != 0) {
                break;
            }
            const std::size_t slash = folder.find_last_of('/');
            if (slash == std::string::npos || slash == 0) {
                break;
            }
            folder.resize(slash);
        }
    }
    // Not copyable, so the cleanup in the destructor runs exactly once.
    LeaveNoTrace(const LeaveNoTrace&) = delete;
    LeaveNoTrace& operator=(const LeaveNoTrace&) = delete;

private:
    std::string m_downloadDir;
    std::string m_made;
};

// Decimal megabytes: 1500000 bytes gives "1.50 MB".
std::string Megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

// Returns 2 for a bad folder or configuration, the list's error code (or 1 when it has none),
// kVerifyNoIndex when no usable index or no Range support, kVerifyDamaged for a damaged folder on
// a check, kHealFailed for a failed heal, and 0 when the folder is whole or has been healed.
int RunVerify(const VerifyOptions& options) {
    // A null out falls back to stdout.
    std::FILE* out = options.out != nullptr ? options.out : stdout;
    // What a run that did not get as far as the check says, and the option an ordinary run lacks.
    const char* const notDone = options.heal ? "not healed" : "not checked";
    const char* const option = options.heal ? "--heal" : "--verify";
    if (options.installDir.empty()) {
        std::fprintf(out, "orvex-headless: INSTALL_DIR is empty\n");
        return 2;
    }
    // The configuration is replaced first so that the one LoadConfiguration reads below is the
    // given file rather than the built-in one.
    if (!ReplaceConfiguration(options.configPath)) {
        std::fprintf(out, "orvex-headless: cannot read %s\n", options.configPath.c_str());
        return 2;
    }
    SilentView view(options.installDir);
    OrvexDlg dlg(view);
    if (!LoadConfiguration(TempDirectory(), dlg.m_config)) {
        std::fprintf(out, "配置文件错误！\n");
        return 2;
    }
    // The appended '/' puts a separator before kDownloadFolderName even when INSTALL_DIR lacks a
    // trailing one, and collapsing removes the doubled one when it had it.
    const std::string installDir = CollapseDoubledSeparators(options.installDir + "/");
    const std::string downloadDir = CollapseDoubledSeparators(installDir + kDownloadFolderName);
    // This has to be computed before MakeDirectories, because once the folders exist nothing is
    // missing and the cleanup would remove no folder.
    const std::string made = FirstMissingFolder(downloadDir);
    if (!MakeDirectories(downloadDir) || IsLink(downloadDir)) {
        std::fprintf(out, "orvex-headless: cannot use %s\n", downloadDir.c_str());
        return 2;
    }
    // From here on, every return removes the list, its temporary and the index file from the
    // download folder.
    const LeaveNoTrace cleanup(downloadDir, made);
    dlg.m_installDir.Set(installDir);
    dlg.m_downloadDir.Set(downloadDir);

    std::fprintf(out, "phase: list\n");
    std::fflush(out);
    // Returns the workflow's last error code, or 1 when the list failed without setting one.
    if (!dlg.PrepareList()) {
        const int error = dlg.m_lastError.load();
        std::fprintf(out, "orvex-headless: %s, %s (error %d)\n", notDone, dlg.ListFailureText().c_str(),
                     error);
        return error != 0 ? error : 1;
    }
    const std::vector<std::string> paths = dlg.ArchiveUrls();
    const auto size = dlg.ExpectedSize(kArchiveName);
    if (paths.empty() || size <= 0) {
        std::fprintf(out, "orvex-headless: %s, the release list names no archive\n", notDone);
        return kVerifyNoIndex;
    }
    std::vector<std::string> urls;
    // The list's first archive path is joined to each configured host base, domain before source
    // IP, and an empty base is skipped.
    for (const std::string* base : {&dlg.m_config.m_domainUrl, &dlg.m_config.m_sourceIp}) {
        if (!base->empty()) {
            urls.push_back(*base + paths.front());
        }
    }

    std::fprintf(out, "phase: index\n");
    std::fflush(out);
    const std::string indexPath = downloadDir + "/" + kArchiveName + kArchiveIndexSuffix;
    const IndexFetch fetch = FetchArchiveIndex(urls, static_cast<std::uint64_t>(size), indexPath, nullptr);
    // Every outcome other than kOk prints why the index could not be had and returns
    // kVerifyNoIndex.
    switch (fetch.result) {
        case IndexFetchResult::kOk:
            break;
        case IndexFetchResult::kNoRanges:
            // Checking by the whole archive would fetch all of it, the very cost a check avoids; an
            // ordinary run fetches it whole and installs from it.
            std::fprintf(
                out,
                "orvex-headless: %s, the hosts do not serve parts of the archive (Range), so its index "
                "cannot be had without fetching all %s of it; an installation without %s fetches and "
                "unpacks the whole archive\n",
                notDone, Megabytes(static_cast<std::uint64_t>(size)).c_str(), option);
            return kVerifyNoIndex;
        case IndexFetchResult::kBadIndex:
            std::fprintf(out, "orvex-headless: %s, %s\n", notDone,
                         DescribeIndexError(fetch.indexError).c_str());
            return kVerifyNoIndex;
        case IndexFetchResult::kStopped:
        case IndexFetchResult::kUnreachable:
            std::fprintf(out, "orvex-headless: %s, the archive's index cannot be fetched (%s)\n", notDone,
                         fetch.message.c_str());
            return kVerifyNoIndex;
    }

    // A heal trusts the blocks the index names through their items' CRCs alone, so it takes only an
    // index the list vouches for; a check reads nothing but the folder, and says which it had.
    switch (CheckIndexAgainstList(fetch.index, dlg.ExpectedSize(kArchiveIndexListName),
                                  dlg.ExpectedHash(kArchiveIndexListName))) {
        case IndexVouch::kMatches:
            break;
        // kDiffers stops both modes, while kUnlisted stops only a heal.
        case IndexVouch::kUnlisted:
            if (options.heal) {
                std::fprintf(out,
                             "orvex-headless: not healed, the release list does not vouch for the archive's "
                             "index (no %s line); an installation without --heal fetches and unpacks the "
                             "whole archive\n",
                             kArchiveIndexListName);
                return kVerifyNoIndex;
            }
            std::fprintf(out, "orvex-headless: the release list does not vouch for the archive's index\n");
            break;
        case IndexVouch::kDiffers:
            std::fprintf(out,
                         "orvex-headless: %s, the archive's index differs from the one the release list "
                         "names (another build of the archive on the host?)\n",
                         notDone);
            return kVerifyNoIndex;
    }
    ItemTable table;
    std::string why;
    if (!ReadItemTable(fetch.index, &table, &why)) {
        std::fprintf(out, "orvex-headless: %s, %s\n", notDone, why.c_str());
        return kVerifyNoIndex;
    }
    // These notes go to stderr rather than out and do not stop the run. Since range.end is
    // exclusive, a range of 100 to 200 prints as 100-199.
    for (const ByteRange& range : table.readsOutsideIndex) {
        std::fprintf(stderr, "archive index: 7-Zip read bytes %llu-%llu outside the index\n",
                     static_cast<unsigned long long>(range.begin),
                     static_cast<unsigned long long>(range.end - 1));
    }

    std::fprintf(out, "phase: check\n");
    std::fflush(out);
    // Because tenth only rises, each step of ten percent is printed once. For example, done 37 of
    // total 100 gives now 3 and prints "phase: check 30%". A total of 0 counts as done and prints
    // 100% at once.
    int tenth = 0;
    CheckOptions check;
    check.progress = [&](std::uint64_t done, std::uint64_t total) {
        const int now = total == 0 ? 10 : static_cast<int>(done * 10 / total);
        if (now > tenth) {
            tenth = now;
            std::fprintf(out, "phase: check %d%%\n", now * 10);
            std::fflush(out);
        }
    };
    const FolderCheck result = CheckFolder(installDir, table, check);
    for (const DamagedItem& item : result.damaged) {
        std::fprintf(out, "damaged: %s: %s\n", item.path.c_str(), DamageKindName(item.kind));
    }
    const auto archiveBytes = static_cast<std::uint64_t>(size);
    // A whole folder returns 0 in both modes, and a heal then fetches nothing.
    if (result.Whole()) {
        std::fprintf(out, "verify: whole, %zu items, %s checked, index %llu bytes of the archive's %s\n",
                     table.items.size(), Megabytes(result.checkedBytes).c_str(),
                     static_cast<unsigned long long>(fetch.index.fetchedBytes),
                     Megabytes(archiveBytes).c_str());
        return 0;
    }
    std::fprintf(
        out,
        "verify: %zu of %zu items damaged, in %zu of %zu blocks; a heal fetches %s (%llu bytes, %.1f%%) of "
        "the archive's %s\n",
        result.damaged.size(), table.items.size(), result.blocks.size(), table.blocks.size(),
        Megabytes(result.healBytes).c_str(), static_cast<unsigned long long>(result.healBytes),
        archiveBytes == 0 ? 0.0
                          : 100.0 * static_cast<double>(result.healBytes) / static_cast<double>(archiveBytes),
        Megabytes(archiveBytes).c_str());
    // A check without heal ends here, after the damaged lines and the summary.
    if (!options.heal) {
        return kVerifyDamaged;
    }

    std::fprintf(out, "phase: heal\n");
    std::fflush(out);
    // The heal's own lines say what it did; 7-Zip's line per item would bury them.
    SetExtractItemLines(ExtractItemLines::kFailedOnly);
    // The request points at table and result on this frame, which outlive the HealFolder call.
    HealRequest request;
    request.table = &table;
    request.check = &result;
    request.urls = urls;
    request.index = fetch.index;
    request.installDir = installDir;
    request.downloadDir = downloadDir;
    const HealResult healed = HealFolder(request);
    const auto percent = [&](std::uint64_t bytes) {
        return archiveBytes == 0 ? 0.0
                                 : 100.0 * static_cast<double>(bytes) / static_cast<double>(archiveBytes);
    };
    // A host without Range support returns kVerifyNoIndex, as the index fetch does; every other
    // failure prints the fetched bytes and returns kHealFailed. For example, 5000000 bytes fetched
    // of a 200000000-byte archive prints 2.50%.
    if (!healed.ok) {
        switch (healed.failure) {
            case HealFailure::kNoRanges:
                std::fprintf(
                    out,
                    "orvex-headless: not healed, the hosts do not serve parts of the archive (Range), "
                    "so its blocks cannot be had without fetching all %s of it; an installation "
                    "without --heal fetches and unpacks the whole archive (%s)\n",
                    Megabytes(archiveBytes).c_str(), healed.message.c_str());
                return kVerifyNoIndex;
            case HealFailure::kData:
                std::fprintf(out,
                             "orvex-headless: not healed, a block the hosts served fails its CRC: %s; the "
                             "install folder is as it was\n",
                             healed.message.c_str());
                break;
            case HealFailure::kWrite:
                std::fprintf(out, "orvex-headless: not healed, a write failed: %s\n", healed.message.c_str());
                break;
            default:
                std::fprintf(out, "orvex-headless: not healed, %s\n", healed.message.c_str());
                break;
        }
        std::fprintf(out, "heal: failed after fetching %llu bytes (%.2f%%) of the archive's %s\n",
                     static_cast<unsigned long long>(healed.fetchedBytes), percent(healed.fetchedBytes),
                     Megabytes(archiveBytes).c_str());
        return kHealFailed;
    }
    // Success returns 0 from HealFolder's own result, without checking the folder again.
    std::fprintf(out, "heal: fetched %llu bytes (%.2f%%) of the archive's %s, %zu items\n",
                 static_cast<unsigned long long>(healed.fetchedBytes), percent(healed.fetchedBytes),
                 Megabytes(archiveBytes).c_str(), healed.itemsHealed);
    return 0;
}

}  // namespace orvex::headless
