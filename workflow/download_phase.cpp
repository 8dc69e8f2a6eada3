#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "down/include/nn_follow.h"
#include "down/include/nn_net.h"
#include "down/include/nn_stop_on_start.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "workflow/archive_follower.h"
#include "workflow/archive_index.h"
#include "workflow/disk_need.h"
#include "workflow/download_phase.h"
#include "workflow/extract_archive.h"
#include "workflow/file_hash.h"
#include "workflow/finishing.h"
#include "workflow/first_host_watch.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"
#include "workflow/progress_display.h"
#include "workflow/seven_zip_callbacks.h"
#include "workflow/status_file.h"

namespace orvex {

namespace {

constexpr int kMaxAutomaticRestarts = 5;
// Below this the filesystem counts as full when an extraction fails on it.
constexpr std::uint64_t kNearlyFullBytes = 1 << 20;

}  // namespace

bool OrvexDlg::StartDownload(bool resetRetries, bool keepBarPosition, std::optional<std::uint64_t> pauses) {
    // The state this start replaces and the pauses seen so far: a Pause pressed while the start gets
    // ready (a proxy diagnosis may take seconds) wins over it.
    const std::uint64_t seenPauses = pauses ? *pauses : PauseCount();
    const WorkflowState entryState = m_phaseState.load();
    if (entryState == WorkflowState::Finished) {
        return false;  // a restart queued or raised before the end has nothing left to do
    }
    int count = 0;
    {
        std::lock_guard guard(m_retryLock);
        count = resetRetries ? 0 : m_retryCount.load() + 1;
        m_retryCount.store(count);
    }
    if (resetRetries) {
        m_diskFull.store(false);
        m_extractObstacle.store(false);
        // The user's start: proxy settings fixed meanwhile count from here on.
        m_proxyFault.store(false);
        ForgetProxyAnswers();
        ForgetRefusedHosts();
    } else if (StopIfProxyFault(true)) {
        return false;
    }
    if (count > kMaxAutomaticRestarts) {
        OnPause();
        m_view.SetText(ctl::kSpeedLabel, "速度: 0.00 KB/S");
        m_view.SetText(ctl::kStatusLabel, "网络错误");
        return false;
    }

    // What the release still needs is known once its list is: a Continue or a restart that cannot
    // fit stays paused, with Continue taking the folder chosen. The user's first start has no list
    // yet; its worker asks once it has one.
    if (m_phaseState.load() != WorkflowState::Idle) {
        if (const std::optional<SpaceShortfall> shortfall = StartShortfall()) {
            RefuseForSpace(*shortfall, SpaceCheck::kRestart);
            return false;
        }
    }
    if (!resetRetries) {
        m_view.Show(ctl::kContinue, false);
        m_view.Show(ctl::kPause, true);
        m_view.Enable(ctl::kPause, true);
        m_view.SetText(ctl::kStatusLabel, "网络错误,正在重试");
    }
    if (resetRetries) {
        m_view.Show(ctl::kPause, true);
        m_view.Enable(ctl::kPause, false);
        m_view.Show(ctl::kInstall, false);
        m_view.Enable(ctl::kFolderBox, false);
    }
    m_view.Enable(ctl::kBrowse, false);
    if (keepBarPosition) {
        SetBarPos(ctl::kMainBar, m_savedPercent.load());
    } else {
        m_view.SetBarStyle(ctl::kMainBar, 1);
    }

    g_downloadStartTick.store(GetTickCount32());

    std::string installDir = m_installDir.Get();
    if (installDir.empty() || installDir.back() != '/') {
        installDir += '/';
        m_installDir.Set(installDir);
    }
    const std::string downloadDir = CollapseDoubledSeparators(installDir + "/" + kDownloadFolderName);
    m_downloadDir.Set(downloadDir);
    MakeDirectories(downloadDir);

    auto job = std::make_shared<DownloadJob>();
    job->baseUrl = PickContentHost(m_phaseState.load() == WorkflowState::SecondHost);
    job->downloadFolder = downloadDir;
    job->window = m_engineNotify;
    job->owner = this;

    m_view.StartAnimation(ctl::kBusyPicture);
    m_view.Show(ctl::kBusyPicture, true);
    m_view.SetText(ctl::kBusyText, "校验文件中...");
    m_view.Show(ctl::kBusyText, true);
    m_view.StartTimer(kCheckTimer, kCheckTimerMs);
    if (!ChangeState(entryState, WorkflowState::Downloading, seenPauses, "start")) {
        // The Pause's look again; Continue starts afresh.
        m_view.Show(ctl::kPause, false);
        m_view.Show(ctl::kContinue, true);
        m_view.Enable(ctl::kContinue, true);
        m_view.StopAnimation(ctl::kBusyPicture);
        m_view.Show(ctl::kBusyPicture, false);
        m_view.Show(ctl::kBusyText, false);
        m_view.StopTimer(kCheckTimer);
        return false;
    }

    StartArchiveWorker(job);
    m_view.Enable(ctl::kPause, true);
    return true;
}

// A restart whose pause has not yet stopped the running worker must not leave the pipeline without
// one (the stopped worker ends silently), nor run two side by side on the same files: the start
// waits for the running worker's thread, which takes it when the worker ends.
void OrvexDlg::RunSerial(SerialWorker& worker, std::function<void()> body) {
    {
        std::lock_guard guard(worker.lock);
        if (worker.running) {
            worker.pending.push_back(std::move(body));
            return;
        }
        worker.running = true;
    }
    m_workers.Start([this, &worker, body = std::move(body)]() mutable {
        // A transfer this worker begins just as a pause comes starts stopped.
        const StopOnStart stopOnStart([this] { return Halted(); });
        for (;;) {
            body();
            std::lock_guard guard(worker.lock);
            // A pause after the queued start (the user's) cancels it; Continue starts afresh. Once
            // finished, a queued start would only fetch and report everything again.
            if (worker.pending.empty() || Halted()) {
                worker.pending.clear();
                worker.running = false;
                return;
            }
            body = std::move(worker.pending.front());
            worker.pending.erase(worker.pending.begin());
        }
    });
}

void OrvexDlg::StartArchiveWorker(std::shared_ptr<DownloadJob> job) {
    RunSerial(m_archiveWorker, [this, job = std::move(job)] { ArchiveWorker(job); });
}

void OrvexDlg::ReturnToIdle() {
    if (m_archiveReady.load() || m_archiveExtracted.load() || m_packagesReady.load() ||
        m_altPackagesReady.load()) {
        return;
    }
    m_view.Show(ctl::kPause, false);
    m_view.Enable(ctl::kPause, false);
    m_view.Enable(ctl::kFolderBox, true);
    m_view.Enable(ctl::kBrowse, true);
    m_view.Show(ctl::kInstall, true);
    m_view.StopAnimation(ctl::kBusyPicture);
    m_view.Show(ctl::kBusyPicture, false);
    m_view.Show(ctl::kBusyText, false);
    m_view.StopTimer(kCheckTimer);
}

namespace {

constexpr int kEngineReserved = 500;
// A restart's pause stops the engine from a thread of its own; when that stop lands after the
// restart's transfer has begun, the transfer returns -199 although nobody paused it.
constexpr int kLateStopRetries = 5;

}  // namespace

bool OrvexDlg::IsFirstOfTwoHosts(const std::string& baseUrl) const {
    return baseUrl == m_config.m_domainUrl && !m_config.m_sourceIp.empty() &&
           m_config.m_sourceIp != m_config.m_domainUrl;
}

void OrvexDlg::SetDownloadBusy(std::atomic<bool>& flag, bool busy) {
    flag.store(busy);
    WakeWorkers();
}

int OrvexDlg::RunEngineDownload(const std::string& urlList, const std::string& folder,
                                const NN_NotifyTarget* window, int id,
                                const std::vector<std::string>* watchFiles) {
    if (Halted()) {
        return NN_DOWN_STOPPED;
    }
    int rc = 0;
    if (watchFiles != nullptr) {
        FirstHostWatch watch(*watchFiles, id);
        rc = NN_Down_nn(urlList.c_str(), folder.c_str(), window, id, kEngineReserved);
        if (rc == NN_DOWN_STOPPED && watch.Fired() && !Halted()) {
            std::fprintf(stderr, "the first host went silent: %s", urlList.c_str());
            return 0;  // the first host failed; no pause explains the stop
        }
    } else {
        rc = NN_Down_nn(urlList.c_str(), folder.c_str(), window, id, kEngineReserved);
    }
    for (int i = 0; i < kLateStopRetries && rc == NN_DOWN_STOPPED; ++i) {
        // The late stop came from a stop thread: once none runs, nothing stops the retry, unless a
        // pause holds by then, which ends the worker.
        WaitUntil([this] { return m_stopsRunning == 0 || Halted(); });
        if (Halted()) {
            break;
        }
        rc = NN_Down_nn(urlList.c_str(), folder.c_str(), window, id, kEngineReserved);
    }
    return rc;
}

int OrvexDlg::DownloadArchive(const std::string& downloadFolder, const std::string& baseUrl,
                              const NN_NotifyTarget* window, int id, std::string& archivePath) {
    const std::string urlList = UrlList(baseUrl, ArchiveUrls());
    archivePath = CollapseDoubledSeparators(m_downloadDir.Get() + "/" + kArchiveName);
    if (Halted()) {
        return NN_DOWN_STOPPED;
    }
    if (FileExists(archivePath)) {
        HashRequest request{archivePath, 0, this};
        m_archiveVerifyBusy.store(true);
        RunAndWait({[&request] { HashWorker(request); }});
        m_archiveVerifyBusy.store(false);
        if (request.result == ExpectedHash(kArchiveName)) {
            m_archiveDoneBytes.store(ExpectedSize(kArchiveName));
        } else {
            std::remove(archivePath.c_str());
            ForgetFileHash(archivePath);
            m_archiveDoneBytes.store(0);
        }
    } else {
        m_archiveDoneBytes.store(0);
    }
    const std::vector<std::string> watched = {CollapseDoubledSeparators(downloadFolder + "/" + kArchiveName)};
    SetDownloadBusy(m_archiveDownloadBusy, true);
    const int rc = RunEngineDownload(urlList, downloadFolder, window, id,
                                     IsFirstOfTwoHosts(baseUrl) ? &watched : nullptr);
    SetDownloadBusy(m_archiveDownloadBusy, false);
    return rc;
}

void OrvexDlg::ArchiveWorker(std::shared_ptr<DownloadJob> job) {
    const std::string installDir = m_installDir.Get();
    if (Halted()) {
        return;
    }
    if (!PrepareList()) {
        // A list fetch stopped by a pause ends here; Continue fetches it again.
        if (!Halted() && !StopIfProxyFault(false)) {
            ReturnToIdle();
            m_view.SetText(ctl::kStatusLabel, ListFailureText());
            m_view.ShowMessage(ListFailureText(), "提示");
        }
        return;
    }
    if (Halted()) {
        return;
    }
    // A folder that holds the game already gets what it lacks, not the archive again; its need is
    // that of the blocks it fetches, so the whole archive's room is asked only when it comes whole.
    if (HealInstead(job, installDir)) {
        return;
    }
    if (Halted()) {
        return;
    }
    // The list says what is still to fetch: a folder that cannot hold it is refused before a byte
    // arrives, so that no transfer (on one connection, with no index to read first) fills the disk.
    if (const std::optional<SpaceShortfall> shortfall = StartShortfall()) {
        RefuseForSpace(*shortfall, SpaceCheck::kStart);
        return;
    }
    m_madeForStart.Set({});  // bytes may land from here on: the folders stay
    std::string archivePath;
    // The extraction and the hash follow the transfer, in pieces or on the one connection a host
    // that ignores Range allows (the index, at the archive's end, then comes last, so the extraction
    // waits for it while the hash keeps up); a transfer nothing registers (an archive below the
    // pieces' threshold) is hashed and unpacked once it is whole. After a pause, the follower the stopped
    // worker left goes on from its place when this transfer resumes the same file.
    std::shared_ptr<ArchiveOverlap> overlap = FollowTransfer(*job, installDir);
    const int rc =
        DownloadArchive(job->downloadFolder, job->baseUrl, job->window, kArchiveEngineId, archivePath);
    if (rc == NN_DOWN_STOPPED) {
        HoldFollower(overlap);
        return;
    }
    overlap->transferEnded.store(true);
    WakeWaiters();
    if (rc != 1) {
        // Whatever the extraction made of the missing bytes, the failure is the transfer's.
        EndFollower(*overlap);
        m_archiveReady.store(false);
        if (OutOfSpace(job->downloadFolder, {kArchiveName})) {
            StopForDiskSpace(installDir);
            return;
        }
        if (StopIfFolderUnwritable(job->downloadFolder)) {
            return;  // the folder, not the network: a restart would meet the same
        }
        RecordError("11");
        RecordError("23");
        RestartAfterFailure(true);
        return;
    }
    if (Halted()) {
        EndFollower(*overlap);
        return;
    }
    CompleteArchive(job, *overlap, archivePath, installDir);
}

void OrvexDlg::RefreshProgress() {
    NN_CurlJob refresh{};
    refresh.kind = NN_JOB_KIND_OTHER;
    ShowDownloadProgress(refresh);
}

void OrvexDlg::CheckAllDone() {
    FinishingInputs in;
    in.archiveReady = m_archiveReady.load();
    in.archiveExtracted = m_archiveExtracted.load();
    in.packagesReady = m_packagesReady.load();
    in.altPackagesReady = m_altPackagesReady.load();
    in.installDir = m_installDir.Get();
    in.config = &m_config;
    in.totalMb = m_totalMb.load();
    in.desktop = DesktopFolder();
    FinishingHooks hooks;
    hooks.refreshProgress = [this] { RefreshProgress(); };
    hooks.setBarPos = [this](int control, int position) { SetBarPos(control, position); };
    // While paused nothing finishes: Continue runs the steps again and the last one finishes.
    // Two workers completing at once finish once.
    hooks.claimFinishing = [this] { return !Halted() && !m_finishingClaimed.exchange(true); };
    hooks.setFinished = [this] { SetState(WorkflowState::Finished, "finished"); };
    hooks.recordStep = [this](int code) {
        if (code == kEventReady2Play) {
            m_downloadFolderRemoved.store(true);
        }
        RecordStep(code);
    };
    RunFinishingCheck(m_view, in, hooks);
}

bool OrvexDlg::OutOfSpace(const std::string& folder, const std::vector<std::string>& names) const {
    std::int64_t missing = 0;
    for (const std::string& listed : names) {
        const std::string name = listed.substr(listed.find_last_of('/') + 1);
        const std::string path = CollapseDoubledSeparators(folder + "/" + name);
        const std::int64_t size = ExpectedSize(name);
        const std::int64_t present =
            std::max({FileSize64(path), BytesPresent(TemporaryPathFor(path), size), std::int64_t{0}});
        missing += std::max<std::int64_t>(0, size - present);
    }
    const auto free = StatvfsFreeBytes(folder);
    return missing > 0 && free && *free < static_cast<std::uint64_t>(missing);
}

bool OrvexDlg::SpaceExhausted(const std::string& folder) const {
    const auto free = StatvfsFreeBytes(folder);
    return free && *free < kNearlyFullBytes;
}

void OrvexDlg::ShowStopped(const std::string& status) {
    m_view.Show(ctl::kPause, false);
    m_view.Show(ctl::kInstall, false);
    m_view.Show(ctl::kPlay, false);
    m_view.Show(ctl::kContinue, true);
    m_view.Enable(ctl::kContinue, true);
    m_view.StopAnimation(ctl::kBusyPicture);
    m_view.Show(ctl::kBusyPicture, false);
    m_view.Show(ctl::kBusyText, false);
    m_view.StopTimer(kCheckTimer);
    m_view.SetText(ctl::kSpeedLabel, "速度: 0.00 KB/S");
    m_view.SetText(ctl::kStatusLabel, status);
}

void OrvexDlg::StopForDiskSpace(const std::string& folder) {
    m_lastError.store(kDiskFullError);
    if (m_diskFull.exchange(true)) {
        return;  // one stop and one warning until the user starts again
    }
    // The statistics see a full disk as the error it is, before the pause.
    RecordError("28");
    OnPause();
    ShowStopped(DiskSpaceStatusText(folder));
    m_view.ShowMessage(DiskSpaceWarningText(), "提示");
}

bool OrvexDlg::StopIfProxyFault(bool paused) {
    std::string fault = LastProxyFault();
    if (fault.empty()) {
        fault = DiagnoseProxy(m_config.m_domainUrl, nullptr);
    }
    if (fault.empty()) {
        return false;
    }
    m_proxyFault.store(true);
    if (!paused) {
        OnPause();
    }
    EnterPaused("proxy");
    ShowStopped(fault);
    return true;
}

void OrvexDlg::StopForExtractObstacle(const std::string& installDir, const std::string& failedPath) {
    if (m_extractObstacle.exchange(true)) {
        return;
    }
    const ExtractObstacle obstacle = FindExtractObstacle(installDir, failedPath);
    const std::string where = obstacle.path.empty() ? installDir : obstacle.path + " " + obstacle.reason;
    RecordError("41");
    OnPause();
    ShowStopped(ExtractObstacleStatusText(where));
    m_view.ShowMessage(ExtractObstacleWarningText(where), "提示");
}

void OrvexDlg::ForgetProgress() {
    for (std::atomic<bool>* flag :
         {&m_archiveReady, &m_archiveExtracted, &m_packagesReady, &m_altPackagesReady}) {
        flag->store(false);
    }
    for (std::atomic<double>* credit : {&m_archiveDoneBytes, &m_glimDoneBytes, &m_dataDoneBytes,
                                        &m_altGlimDoneBytes, &m_altDataDoneBytes}) {
        credit->store(0);
    }
    {
        std::lock_guard guard(m_hashCacheLock);
        m_hashCache.clear();
    }
    std::lock_guard guard(m_displayLock);
    for (double& bytes : m_kindBytes) {
        bytes = 0;
    }
    m_savedPercent.store(0);
}

bool OrvexDlg::EveryFileInPlace() const {
    if (!m_archiveExtracted.load()) {
        return false;
    }
    const std::string installDir = m_installDir.Get();
    const std::vector<ListEntry> entries = ListEntries();
    if (entries.empty()) {
        return false;
    }
    for (const ListEntry& entry : entries) {
        if (entry.name == kArchiveName || entry.name == kArchiveIndexListName) {
            continue;  // unpacked, then removed with the download folder; the index is the archive's
        }
        const std::string path = CollapseDoubledSeparators(installDir + "/" + entry.name);
        if (!FileExists(path) || FileSize64(path) != entry.size || FileHash(path) != entry.hash) {
            return false;
        }
    }
    return true;
}

void OrvexDlg::LaunchUpdater() {
    orvex::LaunchUpdater(m_installDir.Get());
}

void OrvexDlg::WriteInstallPathValue(const std::string& folder) {
    orvex::WriteInstallPathValue(folder);
}

}  // namespace orvex
