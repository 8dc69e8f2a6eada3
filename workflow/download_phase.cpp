#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "down/curl_pieces.h"
#include "down/piece_ranges.h"
#include "down/proxy.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "workflow/disk_need.h"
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

    m_stopRequested.store(false);
    g_downloadStartTick.store(GetTickCount32());
    m_downloadStarted.store(true);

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

constexpr int kArchiveEngineId = 1;
constexpr int kPackageEngineId = 0;
constexpr int kEngineReserved = 500;
// A restart's pause stops the engine from a thread of its own; when that stop lands after the
// restart's transfer has begun, the transfer returns -199 although nobody paused it.
constexpr int kLateStopRetries = 5;
constexpr auto kLateStopWait = std::chrono::milliseconds(200);
// How long a finished extraction waits for the UI thread to take its last progress messages.
constexpr auto kExtractProgressWait = std::chrono::seconds(5);

std::string UrlList(const std::string& baseUrl, const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& path : paths) {
        list += baseUrl + path + "\r\n";
    }
    return list;
}

void RunAndWait(std::vector<std::function<void()>> steps) {
    std::vector<std::jthread> threads;
    threads.reserve(steps.size());
    for (auto& step : steps) {
        threads.emplace_back(std::move(step));
    }
}

struct PackageSet {
    const char* glimName;
    const char* dataName;
    const char* glimFirstError;
    const char* glimSecondError;
    const char* dataFirstError;
    const char* dataSecondError;
};

constexpr PackageSet kBaseSet = {"glim.pkd", "data.pkd", "21", "31", "22", "32"};
constexpr PackageSet kAltSet = {"glim_1.pkd", "data_1.pkd", "34", "36", "35", "37"};

}  // namespace

bool OrvexDlg::IsFirstOfTwoHosts(const std::string& baseUrl) const {
    return baseUrl == m_config.m_domainUrl && !m_config.m_sourceIp.empty() &&
           m_config.m_sourceIp != m_config.m_domainUrl;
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
        if (Halted()) {
            break;  // a pause that still holds: the worker ends
        }
        std::this_thread::sleep_for(kLateStopWait);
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
    m_archiveDownloadBusy.store(true);
    const int rc = RunEngineDownload(urlList, downloadFolder, window, id,
                                     IsFirstOfTwoHosts(baseUrl) ? &watched : nullptr);
    m_archiveDownloadBusy.store(false);
    return rc;
}

int OrvexDlg::DownloadPackages(const std::string& installFolder, const std::string& baseUrl,
                               const NN_NotifyTarget* window, int id, std::string& glimPath,
                               std::string& dataPath, bool alternate) {
    if (installFolder.empty() || baseUrl.empty() || window == nullptr) {
        return -1;
    }
    const PackageSet& set = alternate ? kAltSet : kBaseSet;
    const std::string urlList = UrlList(baseUrl, alternate ? AltPackageUrls() : PackageUrls());
    glimPath = CollapseDoubledSeparators(installFolder + "/" + set.glimName);
    dataPath = CollapseDoubledSeparators(installFolder + "/" + set.dataName);
    std::atomic<double>& glimCredit = alternate ? m_altGlimDoneBytes : m_glimDoneBytes;
    std::atomic<double>& dataCredit = alternate ? m_altDataDoneBytes : m_dataDoneBytes;
    std::atomic<bool>& verifyBusy = alternate ? m_altPackageVerifyBusy : m_packageVerifyBusy;

    if (Halted()) {
        return NN_DOWN_STOPPED;
    }
    HashRequest glim{glimPath, 0, this};
    HashRequest data{dataPath, 0, this};
    const bool hashGlim = FileExists(glimPath);
    const bool hashData = FileExists(dataPath);
    std::vector<std::function<void()>> hashes;
    if (hashGlim) {
        hashes.emplace_back([&glim] { HashWorker(glim); });
    }
    if (hashData) {
        hashes.emplace_back([&data] { HashWorker(data); });
    }
    verifyBusy.store(true);
    RunAndWait(std::move(hashes));
    verifyBusy.store(false);
    const auto credit = [this](bool hashed, const HashRequest& request, const char* name,
                               std::atomic<double>& bytes) {
        if (hashed && request.result == ExpectedHash(name) &&
            FileSize64(request.path) == ExpectedSize(name)) {
            bytes.store(ExpectedSize(name));
            return;
        }
        // Absent or damaged: whatever credit an earlier check gave no longer holds.
        bytes.store(0);
        if (hashed) {
            std::remove(request.path.c_str());
            ForgetFileHash(request.path);
        }
    };
    credit(hashGlim, glim, set.glimName, glimCredit);
    credit(hashData, data, set.dataName, dataCredit);

    // Only the set's own files make it ready: the base set's credits say nothing about these.
    if (alternate && m_altDataDoneBytes.load() != 0 && m_altGlimDoneBytes.load() != 0) {
        return 2;
    }
    std::atomic<bool>& downloadBusy = alternate ? m_altPackageDownloadBusy : m_packageDownloadBusy;
    downloadBusy.store(true);
    const int rc = RunEngineDownload(urlList, installFolder, window, id);
    downloadBusy.store(false);
    return rc;
}

// The archive's extraction and hash while its transfer runs. The archive worker writes
// transferEnded and abandon; hashState and hash tell it the hash's outcome while the follower still
// extracts; the rest is the follower's until the worker has joined it. A pause hands the whole of it,
// follower thread included, from the stopped worker to Continue's.
struct ArchiveOverlap {
    enum HashState : int { kNone = 0, kHashing, kHashed, kUnfollowed };

    ArchiveOverlap() = default;
    ArchiveOverlap(const ArchiveOverlap&) = delete;
    ArchiveOverlap& operator=(const ArchiveOverlap&) = delete;
    ~ArchiveOverlap() { EndFollower(*this); }

    std::string tempPath;
    std::string installDir;
    std::string baseUrl;
    std::shared_ptr<PieceRanges> before;  // the record on the path before this transfer began
    std::atomic<bool> transferEnded{false};
    std::atomic<bool> abandon{false};
    std::atomic<int> hashState{kNone};
    std::atomic<std::uint32_t> hash{0};
    // The transfer's record the hash and the extraction were taken over: results of an earlier
    // start of the file (it changed on the host at the very end) say nothing of the bytes now there.
    std::mutex hashedLock;                // a later start's hasher may set it while the worker reads
    std::shared_ptr<PieceRanges> hashed;  // set before hashState becomes kHashed
    std::shared_ptr<PieceRanges> extracted;
    bool extractionRan = false;
    int result = kExtractFailed;
    ExtractFailure failure;
    RangeState interrupted = RangeState::kPresent;
    std::atomic<bool> followerDone{false};
    std::jthread follower;  // joined by whoever owns the overlap once abandon or the end lets it go
};

void EndFollower(ArchiveOverlap& overlap) {
    overlap.abandon.store(true);
    if (overlap.follower.joinable() && overlap.follower.get_id() != std::this_thread::get_id()) {
        overlap.follower.join();
    }
}

std::shared_ptr<ArchiveOverlap> OrvexDlg::TakeHeldFollower(const std::string& tempPath,
                                                           const std::string& installDir,
                                                           const std::string& baseUrl) {
    std::shared_ptr<ArchiveOverlap> held;
    {
        std::lock_guard guard(m_heldFollowerLock);
        held = std::move(m_heldFollower);
    }
    if (held && (held->abandon.load() || held->tempPath != tempPath || held->installDir != installDir ||
                 held->baseUrl != baseUrl)) {
        // Another folder or another host: what it read says nothing of what this transfer brings.
        EndFollower(*held);
        held.reset();
    }
    return held;
}

namespace {

constexpr auto kFollowPoll = std::chrono::milliseconds(20);
// How far the hash waits at a time: a few reads per piece, not one wake-up per 64 KiB. Never more
// than a piece: a wait puts the pieces it covers at the front of the transfer, and the hash must not
// queue a run of pieces ahead of the index the extraction asks for (the need is known from it).
constexpr std::int64_t kHashStep = std::int64_t{1} << 20;
constexpr int kRangeWaitMs = 100;

// Two records of the transfer that describe the same bytes (one resumed the other).
bool SameBytes(const std::shared_ptr<PieceRanges>& a, const std::shared_ptr<PieceRanges>& b) {
    return a && b && a->Lineage() == b->Lineage();
}

std::string TemporaryOf(const std::string& folder, const std::string& name) {
    // The engine's own spelling of the path: its registry of pieces is keyed by it.
    std::string path = folder;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path.back() != '/') {
        path.push_back('/');
    }
    return path + name + ".bv!";
}

// The file hash of the temporary, taken over its prefix as the transfer extends it; false when the
// transfer ended without the whole file or stop rose.
// A transfer resumed after a pause carries on under a record of the same lineage: the hash follows
// it there (successor), so that ranges is the record the hash was last taken under.
bool HashFollowed(std::shared_ptr<PieceRanges>& ranges, const std::string& path,
                  const std::function<bool()>& stop, const FollowedArchive::Successor& successor,
                  std::atomic<std::uint32_t>& out) {
    ExtractFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return false;
    }
    PrefixHasher hasher(ranges->Length());
    while (!hasher.Done()) {
        const std::int64_t step = std::min(
            {kHashStep, std::max<std::int64_t>(ranges->PieceSize(), 1), hasher.Length() - hasher.Position()});
        const RangeState state = ranges->Wait(hasher.Position(), step, nullptr, kRangeWaitMs);
        if (state == RangeState::kTimedOut) {
            if (stop()) {
                return false;
            }
            continue;
        }
        if (state == RangeState::kStopped || state == RangeState::kEnded) {
            if (std::shared_ptr<PieceRanges> next = successor(ranges)) {
                ranges = std::move(next);
                continue;
            }
            return false;
        }
        if (state != RangeState::kPresent || !hasher.AddFromFile(file.get(), hasher.Position() + step)) {
            return false;
        }
    }
    out.store(hasher.Result());
    return true;
}

// The extraction's sink: once the index is read the space the install still needs is known exactly,
// and a drive short of it stops the install before the extraction writes anything. While held (a
// pause; the archive still arriving) the extraction waits here, before its next write, instead of
// ending: Continue goes on from the same place.
class FollowedSink final : public ISevenZipCallback {
public:
    FollowedSink(CDeCompressProgress& inner, std::function<bool(const std::vector<IndexedFile>&)> indexRead,
                 std::function<bool()> held, std::function<bool()> stop, std::atomic<bool>& heldFlag)
        : m_inner(inner),
          m_indexRead(std::move(indexRead)),
          m_held(std::move(held)),
          m_stop(std::move(stop)),
          m_heldFlag(heldFlag) {}

    bool IndexRead(const std::vector<IndexedFile>& files) override {
        if (!m_indexRead(files)) {
            m_refused = true;
        }
        return !m_refused;
    }
    int SetTotal(std::uint64_t total) override { return m_inner.SetTotal(total); }
    int SetCompleted(const std::uint64_t* completed) override { return m_inner.SetCompleted(completed); }
    int FileDone(const std::string& path) override { return m_inner.FileDone(path); }
    bool StopRequested() override {
        if (m_held() && !m_stop()) {
            m_heldFlag.store(true);
            while (m_held() && !m_stop()) {
                std::this_thread::sleep_for(kFollowPoll);
            }
            m_heldFlag.store(false);
        }
        return m_refused || m_inner.StopRequested();
    }

private:
    CDeCompressProgress& m_inner;
    std::function<bool(const std::vector<IndexedFile>&)> m_indexRead;
    std::function<bool()> m_held;
    std::function<bool()> m_stop;
    std::atomic<bool>& m_heldFlag;
    bool m_refused = false;
};

}  // namespace

void OrvexDlg::FollowArchive(ArchiveOverlap& overlap, const NN_NotifyTarget* window) {
    // A pause does not stop the follower: it holds it. Only abandon (the transfer's failure, its
    // restart from zero, the program's end) does.
    const std::function<bool()> stop = [&overlap] { return overlap.abandon.load(); };
    const std::function<bool()> held = [this] { return m_phaseState.load() == WorkflowState::Paused; };
    // The record that carries on where a stopped or ended one left off: one of its lineage (a
    // resumed transfer); null once the transfer ended for good, starts the file again from zero, or
    // abandon rises.
    const FollowedArchive::Successor successor = [&overlap,
                                                  &stop](const std::shared_ptr<PieceRanges>& current) {
        for (;;) {
            if (stop()) {
                return std::shared_ptr<PieceRanges>();
            }
            std::shared_ptr<PieceRanges> now = FindPieceRanges(overlap.tempPath);
            if (now != current) {
                return SameBytes(now, current) ? now : std::shared_ptr<PieceRanges>();
            }
            if (overlap.transferEnded.load()) {
                return std::shared_ptr<PieceRanges>();
            }
            std::this_thread::sleep_for(kFollowPoll);
        }
    };
    const FollowedArchive::Successor readerSuccessor =
        [this, &successor](const std::shared_ptr<PieceRanges>& current) {
            m_extractHeld.store(true);
            std::shared_ptr<PieceRanges> next = successor(current);
            m_extractHeld.store(false);
            return next;
        };
    std::shared_ptr<PieceRanges> seen = overlap.before;
    for (;;) {
        std::shared_ptr<PieceRanges> ranges;
        while (!stop()) {
            std::shared_ptr<PieceRanges> now = FindPieceRanges(overlap.tempPath);
            // A new record is the transfer (re)starting in pieces; checked before the transfer's end
            // so that a start too short to be seen running is still followed.
            if (now && now != seen) {
                ranges = std::move(now);
                break;
            }
            if (overlap.transferEnded.load()) {
                break;
            }
            std::this_thread::sleep_for(kFollowPoll);
        }
        if (!ranges) {
            return;
        }
        seen = ranges;
        m_archiveIndexRead.store(false);
        // The arrival is timed from here to the index, which the transfer fetches first.
        const auto followedFrom = std::chrono::steady_clock::now();
        const std::int64_t presentAtStart = ranges->BytesPresent();

        overlap.hashState.store(ArchiveOverlap::kHashing);
        std::jthread hasher([&overlap, ranges, &stop, &successor]() mutable {
            std::atomic<std::uint32_t>& out = overlap.hash;
            const bool whole = HashFollowed(ranges, overlap.tempPath, stop, successor, out);
            if (whole) {
                std::lock_guard guard(overlap.hashedLock);
                overlap.hashed = ranges;
            }
            overlap.hashState.store(whole ? ArchiveOverlap::kHashed : ArchiveOverlap::kUnfollowed);
        });

        CDeCompressProgress progress;
        progress.Bind(
            [this, window](unsigned message, const ProgressBlock& block, std::intptr_t tag) {
                if (window == nullptr || window->post == nullptr) {
                    return false;
                }
                m_extractPosted.fetch_add(1);
                window->post(window->context, message, &block, sizeof block, static_cast<int>(tag));
                return true;
            },
            stop);
        FollowedArchive follow{ranges, stop, RangeState::kPresent, readerSuccessor};
        // The transfer's record now: a resumed transfer's once the reads have moved on to it.
        const auto currentRecord = [&overlap, &follow] {
            std::shared_ptr<PieceRanges> now = FindPieceRanges(overlap.tempPath);
            return now ? now : follow.ranges;
        };
        follow.decodingThreads = [&currentRecord, followedFrom, presentAtStart](std::uint64_t unpacked) {
            const std::shared_ptr<PieceRanges> record = currentRecord();
            ArrivalSample sample;
            sample.archiveBytes = static_cast<std::uint64_t>(record->Length());
            sample.presentBytes = static_cast<std::uint64_t>(record->BytesPresent());
            sample.arrivedBytes =
                sample.presentBytes -
                std::min<std::uint64_t>(sample.presentBytes, static_cast<std::uint64_t>(presentAtStart));
            sample.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - followedFrom).count();
            sample.unpackedBytes = unpacked;
            sample.cores = std::thread::hardware_concurrency();
            return FollowedDecodingThreads(sample);
        };
        FollowedSink sink(
            progress,
            [this, &overlap, &currentRecord](const std::vector<IndexedFile>& files) {
                m_archiveIndexRead.store(true);
                const auto present = [&currentRecord] { return currentRecord()->BytesPresent(); };
                if (const std::optional<SpaceShortfall> shortfall =
                        IndexShortfall(overlap.installDir, files, present)) {
                    // Nothing of this extraction is kept: Continue, with room made, begins afresh.
                    // Abandoned before the pause, so that the stopped worker does not hold it.
                    overlap.abandon.store(true);
                    RefuseForSpace(*shortfall, SpaceCheck::kIndex);
                    return false;
                }
                return true;
            },
            held, stop, m_extractHeld);
        m_followedExtractions.fetch_add(1);
        m_extractBusy.store(true);
        overlap.result =
            ExtractStaged(overlap.installDir, overlap.tempPath, &sink, &overlap.failure, &follow);
        m_extractBusy.store(false);
        m_extractHeld.store(false);
        overlap.interrupted = follow.interrupted;
        overlap.extractionRan = true;
        overlap.extracted = follow.ranges;
        hasher.join();
        ranges = follow.ranges;
        seen = ranges;
        // The transfer ended without the bytes: it failed (the worker handles that) or starts the
        // file again from zero, which a new record shows.
        const bool ended =
            follow.interrupted == RangeState::kEnded ||
            (overlap.hashState.load() == ArchiveOverlap::kUnfollowed && ranges->Ended() && !stop()) ||
            !SameBytes(FindPieceRanges(overlap.tempPath), ranges);
        if (!ended || stop()) {
            return;
        }
        overlap.extractionRan = false;
    }
}

void OrvexDlg::ArchiveWorker(std::shared_ptr<DownloadJob> job) {
    CDeCompressProgress sink;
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
    // The list says what is still to fetch: a folder that cannot hold it is refused before a byte
    // arrives, so that no transfer (on one connection, with no index to read first) fills the disk.
    if (const std::optional<SpaceShortfall> shortfall = StartShortfall()) {
        RefuseForSpace(*shortfall, SpaceCheck::kStart);
        return;
    }
    m_madeForStart.Set({});  // bytes may land from here on: the folders stay
    std::string archivePath;
    // The extraction and the hash follow the transfer when it runs in pieces; otherwise the archive
    // is hashed and unpacked once it is whole. After a pause, the follower the stopped worker left
    // goes on from its place when this transfer resumes the same file.
    const std::string tempPath = TemporaryOf(job->downloadFolder, kArchiveName);
    std::shared_ptr<ArchiveOverlap> held = TakeHeldFollower(tempPath, installDir, job->baseUrl);
    const bool resumedFollower = held != nullptr;

    if (!held) {
        held = std::make_shared<ArchiveOverlap>();
        held->installDir = installDir;
        held->baseUrl = job->baseUrl;
        held->tempPath = tempPath;
        held->before = FindPieceRanges(tempPath);
    }
    ArchiveOverlap& overlap = *held;
    if (!resumedFollower) {
        m_archiveIndexRead.store(false);
        overlap.follower = std::jthread([this, &overlap, window = job->window] {
            FollowArchive(overlap, window);
            overlap.followerDone.store(true);
        });
    }
    const auto endFollowing = [&overlap] {
        EndFollower(overlap);
        overlap.extractionRan = false;
    };
    const int rc =
        DownloadArchive(job->downloadFolder, job->baseUrl, job->window, kArchiveEngineId, archivePath);
    if (rc == NN_DOWN_STOPPED) {
        if (m_phaseState.load() == WorkflowState::Paused && overlap.follower.joinable() &&
            !overlap.abandon.load()) {
            // Paused: the follower holds where it is for Continue's worker.
            std::lock_guard guard(m_heldFollowerLock);
            if (!m_ending) {
                m_heldFollower = std::move(held);
                return;
            }
        }
        overlap.transferEnded.store(true);
        endFollowing();
        return;
    }
    overlap.transferEnded.store(true);
    if (rc != 1) {
        // Whatever the extraction made of the missing bytes, the failure is the transfer's.
        endFollowing();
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
        endFollowing();
        return;
    }
    StartPackageWorker(job);

    // The hash taken while the archive arrived, once it has caught up with the transfer's end.
    m_archiveVerifyBusy.store(true);
    while (overlap.hashState.load() == ArchiveOverlap::kHashing && !Halted()) {
        std::this_thread::sleep_for(kFollowPoll);
    }
    if (Halted()) {
        m_archiveVerifyBusy.store(false);
        endFollowing();
        return;
    }
    // The transfer has ended: the record on the path is the one of the bytes on disk.
    const std::shared_ptr<PieceRanges> last = FindPieceRanges(overlap.tempPath);
    std::optional<std::uint32_t> followedHash;
    const bool hashedLast = [&overlap, &last] {
        std::lock_guard guard(overlap.hashedLock);
        return SameBytes(overlap.hashed, last);
    }();
    if (overlap.hashState.load() == ArchiveOverlap::kHashed && hashedLast) {
        followedHash = overlap.hash.load();
    } else {
        endFollowing();  // not followed to the end: the archive is checked and unpacked whole
    }

    VerifyRequest verify{kArchiveName, false, archivePath, this};
    if (followedHash) {
        verify.result = PromoteArchive(archivePath, *followedHash);
    } else {
        RunAndWait({[&verify] { VerifyWorker(verify); }});
    }
    m_archiveVerifyBusy.store(false);
    if (!verify.result) {
        endFollowing();  // the tree is unpacked again from the archive fetched again
        m_archiveReady.store(false);
        std::remove(archivePath.c_str());
        if (followedHash) {
            // Whole but wrong: nothing of it is worth resuming.
            std::remove(overlap.tempPath.c_str());
            std::remove(PieceRecordPathFor(overlap.tempPath).c_str());
        }
        ForgetFileHash(archivePath);
        m_archiveDoneBytes.store(0);
        DiscardStaged(installDir);
        // The next attempt asks the other host; one whose archive failed is not asked again.
        if (!RefuseHost(job->baseUrl)) {
            RecordError("33");
            OnPause();
            m_view.SetText(ctl::kSpeedLabel, "速度: 0.00 KB/S");
            m_view.SetText(ctl::kStatusLabel, "网络错误");
            return;
        }
        RestartAfterFailure(false);
        RecordError("33");
        return;
    }
    m_archiveDoneBytes.store(ExpectedSize(kArchiveName));
    RefreshProgress();
    if (Halted()) {
        endFollowing();
        return;
    }

    job->alternate.store(1);
    StartPackageWorker(job);
    m_archiveReady.store(true);
    m_view.SetBarStyle(ctl::kExtractBar, 2);
    // The extraction's look: its bar shows from the transfer's end on, where the extraction is.
    if (BarPos(ctl::kExtractBar) > 0) {
        m_view.SetBarPos(ctl::kExtractBar, BarPos(ctl::kExtractBar));
    }

    int result = kExtractFailed;
    ExtractFailure failure;
    // A pause that comes now holds the follower before its next write; the archive is whole, so
    // Continue unpacks it again, as after any pause once the transfer has ended.
    while (overlap.follower.joinable() && !overlap.followerDone.load()) {
        if (Halted()) {
            endFollowing();
            m_extractionActive.store(false);
            return;
        }
        std::this_thread::sleep_for(kFollowPoll);
    }
    if (overlap.follower.joinable()) {
        overlap.follower.join();
    }
    if (overlap.extractionRan && !overlap.abandon.load() && overlap.interrupted == RangeState::kPresent &&
        SameBytes(overlap.extracted, last)) {
        result = overlap.result;
        failure = overlap.failure;
        if (result == kExtractOk) {
            AwaitExtractProgressHandled();
        }
    } else {
        // m_extractionActive is set by the UI thread whenever a progress message of any extraction
        // arrives, also after that extraction failed; whether one runs now is m_extractBusy.
        if (m_extractBusy.load() || m_archiveExtracted.load() || Halted()) {
            return;
        }
        sink.Bind(
            [this, window = job->window](unsigned message, const ProgressBlock& block, std::intptr_t tag) {
                if (window == nullptr || window->post == nullptr) {
                    return false;
                }
                m_extractPosted.fetch_add(1);
                window->post(window->context, message, &block, sizeof block, static_cast<int>(tag));
                return true;
            },
            [this] { return Halted(); });
        // The archive is whole: what the tree still needs is checked before the extraction writes.
        FollowedSink checked(
            sink,
            [this, &installDir](const std::vector<IndexedFile>& files) {
                const std::int64_t whole = ExpectedSize(kArchiveName);
                const std::optional<SpaceShortfall> shortfall =
                    IndexShortfall(installDir, files, [whole] { return whole; });
                if (shortfall) {
                    RefuseForSpace(*shortfall, SpaceCheck::kIndex);
                }
                return !shortfall;
            },
            [] { return false; }, [] { return false; }, m_extractHeld);
        m_extractBusy.store(true);
        result = ExtractStaged(installDir, archivePath, &checked, &failure);
        m_extractBusy.store(false);
        if (result == kExtractOk) {
            // The extraction's milestones come before the installation's end, in the reports as on
            // the screen.
            AwaitExtractProgressHandled();
        }
    }
    if (result == kExtractOk) {
        // Verified: the staged tree goes into its place, each file by rename.
        const CommitResult commit = CommitStaged(installDir);
        if (!commit.ok) {
            m_extractionActive.store(false);
            m_archiveExtracted.store(false);
            StopForCommitFailure(installDir, commit);
            return;
        }
        m_extractionActive.store(false);
        m_archiveExtracted.store(true);
        m_archiveReady.store(true);
        CheckAllDone();
        return;
    }
    m_extractionActive.store(false);
    m_archiveExtracted.store(false);
    DiscardStaged(installDir);
    if (Halted()) {
        // Stopped by Pause: the archive is sound and stays; Continue unpacks it again.
        return;
    }
    if (SpaceExhausted(installDir)) {
        // The archive is sound; the disk is what failed. Continue unpacks it again.
        StopForDiskSpace(installDir);
        return;
    }
    if (failure.local) {
        // The archive is sound; the folder is what failed, and fetching again would not change it.
        StopForExtractObstacle(installDir, failure.path);
        return;
    }
    // Only a damaged archive is fetched again.
    std::remove(archivePath.c_str());
    ForgetFileHash(archivePath);
    m_archiveDoneBytes.store(0);
    m_archiveReady.store(false);
    RestartAfterFailure(false);
    RecordError("41");
}

void OrvexDlg::AwaitExtractProgressHandled() {
    // Bounded: a window that stopped handling messages (it is going) must not hold the worker.
    const auto deadline = std::chrono::steady_clock::now() + kExtractProgressWait;
    while (m_extractHandled.load() < m_extractPosted.load() && !Halted() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void OrvexDlg::StartPackageWorker(std::shared_ptr<DownloadJob> job) {
    // The set is fixed now: a queued start must not take the alternate set because the archive was
    // verified in the meantime.
    const bool alternate = job->alternate.load() != 0;
    RunSerial(alternate ? m_altPackageWorker : m_packageWorker,
              [this, job = std::move(job), alternate] { PackageSetWorker(job, alternate); });
}

void OrvexDlg::PackageWorker(std::shared_ptr<DownloadJob> job) {
    const bool alternate = job->alternate.load() != 0;
    PackageSetWorker(std::move(job), alternate);
}

void OrvexDlg::PackageSetWorker(std::shared_ptr<DownloadJob> job, bool alternate) {
    const PackageSet& set = alternate ? kAltSet : kBaseSet;
    std::atomic<bool>& ready = alternate ? m_altPackagesReady : m_packagesReady;
    std::atomic<double>& glimCredit = alternate ? m_altGlimDoneBytes : m_glimDoneBytes;
    std::atomic<double>& dataCredit = alternate ? m_altDataDoneBytes : m_dataDoneBytes;
    std::string glimPath;
    std::string dataPath;
    const std::string installDir = m_installDir.Get();
    const int rc = DownloadPackages(installDir, job->baseUrl, job->window, kPackageEngineId, glimPath,
                                    dataPath, alternate);
    if (rc == 2) {
        ready.store(true);
        CheckAllDone();
        return;
    }
    if (rc == NN_DOWN_STOPPED) {
        return;
    }
    if (rc != 1) {
        ready.store(false);
        if (OutOfSpace(installDir, alternate ? AltPackageUrls() : PackageUrls())) {
            StopForDiskSpace(installDir);
            return;
        }
        if (StopIfFolderUnwritable(installDir)) {
            return;
        }
        RecordError("11");
        RestartAfterFailure(true);
        return;
    }
    if (Halted()) {
        return;
    }

    VerifyRequest glim{set.glimName, false, glimPath, this};
    VerifyRequest data{set.dataName, false, dataPath, this};
    std::atomic<bool>& verifyBusy = alternate ? m_altPackageVerifyBusy : m_packageVerifyBusy;
    verifyBusy.store(true);
    RunAndWait({[&glim] { VerifyWorker(glim); }, [&data] { VerifyWorker(data); }});
    verifyBusy.store(false);

    const auto fail = [&](const char* first, const char* second, const std::string& path,
                          std::atomic<double>& credit) {
        RecordError(first);
        std::remove(path.c_str());
        ForgetFileHash(path);
        credit.store(0);
        ready.store(false);
        RestartAfterFailure(false);
        RecordError(second);
    };
    if (!glim.result) {
        fail(set.glimFirstError, set.glimSecondError, glimPath, glimCredit);
        return;
    }
    if (!data.result) {
        fail(set.dataFirstError, set.dataSecondError, dataPath, dataCredit);
        return;
    }
    // Verified: the files count whole, also when a transfer was too quick to report its bytes.
    glimCredit.store(ExpectedSize(set.glimName));
    dataCredit.store(ExpectedSize(set.dataName));
    ready.store(true);
    CheckAllDone();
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
            std::max({FileSize64(path), BytesPresent(path + ".bv!", size), std::int64_t{0}});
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
        if (entry.name == kArchiveName) {
            continue;  // unpacked, then removed with the download folder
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
