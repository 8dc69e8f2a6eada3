#include "workflow/archive_follower.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "down/include/nn_follow.h"
#include "platform/files.h"
#include "platform/thread_priority.h"
#include "workflow/disk_need.h"
#include "workflow/download_phase.h"
#include "workflow/file_hash.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"
#include "workflow/seven_zip_callbacks.h"

namespace orvex {

ArchiveOverlap::~ArchiveOverlap() {
    EndFollower(*this);
}

bool SameBytes(const std::shared_ptr<PieceRanges>& a, const std::shared_ptr<PieceRanges>& b) {
    return a && b && a->Lineage() == b->Lineage();
}

void EndFollower(ArchiveOverlap& overlap) {
    overlap.abandon.store(true);
    NotifyPieceWatchers();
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

// How far the hash waits at a time: a few reads per piece, not one wake-up per 64 KiB. Never more
// than a piece: a wait puts the pieces it covers at the front of the transfer, and the hash must not
// queue a run of pieces ahead of the index the extraction asks for (the need is known from it).
constexpr std::int64_t kHashStep = std::int64_t{1} << 20;
// How long a finished extraction waits for the UI thread to take its last progress messages.
constexpr auto kExtractProgressWait = std::chrono::seconds(5);

// Blocks until ready() holds, waking on every change of the piece registry and on every
// NotifyPieceWatchers (a pause, Continue, abandon, the transfer's end).
void WaitForWatch(const std::function<bool()>& ready) {
    for (;;) {
        const std::uint64_t seen = PieceWatchGeneration();
        if (ready()) {
            return;
        }
        WaitPieceWatch(seen);
    }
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
        const RangeState state = ranges->Wait(hasher.Position(), step, stop);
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
            WaitForWatch([this] { return !m_held() || m_stop(); });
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
        std::shared_ptr<PieceRanges> next;
        WaitForWatch([&] {
            if (stop()) {
                return true;
            }
            std::shared_ptr<PieceRanges> now = FindPieceRanges(overlap.tempPath);
            if (now != current) {
                next = SameBytes(now, current) ? std::move(now) : nullptr;
                return true;
            }
            return overlap.transferEnded.load();
        });
        return next;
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
        WaitForWatch([&] {
            if (stop()) {
                return true;
            }
            std::shared_ptr<PieceRanges> now = FindPieceRanges(overlap.tempPath);
            // A new record is the transfer (re)starting in pieces; checked before the transfer's end
            // so that a start too short to be seen running is still followed.
            if (now && now != seen) {
                ranges = std::move(now);
                return true;
            }
            return overlap.transferEnded.load();
        });
        if (!ranges) {
            return;
        }
        seen = ranges;
        m_archiveIndexRead.store(false);
        // The arrival is timed from here to the index, which the transfer fetches first.
        const auto followedFrom = std::chrono::steady_clock::now();
        const std::int64_t presentAtStart = ranges->BytesPresent();

        overlap.hashState.store(ArchiveOverlap::kHashing);
        std::jthread hasher([this, &overlap, ranges, &stop, &successor]() mutable {
            LowerThisThreadPriority();
            std::atomic<std::uint32_t>& out = overlap.hash;
            const bool whole = HashFollowed(ranges, overlap.tempPath, stop, successor, out);
            if (whole) {
                std::lock_guard guard(overlap.hashedLock);
                overlap.hashed = ranges;
            }
            overlap.hashState.store(whole ? ArchiveOverlap::kHashed : ArchiveOverlap::kUnfollowed);
            WakeWorkers();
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

std::shared_ptr<ArchiveOverlap> OrvexDlg::FollowTransfer(const DownloadJob& job,
                                                         const std::string& installDir) {
    const std::string tempPath = TemporaryPathIn(job.downloadFolder, kArchiveName);
    if (std::shared_ptr<ArchiveOverlap> held = TakeHeldFollower(tempPath, installDir, job.baseUrl)) {
        return held;
    }
    auto overlap = std::make_shared<ArchiveOverlap>();
    overlap->installDir = installDir;
    overlap->baseUrl = job.baseUrl;
    overlap->tempPath = tempPath;
    overlap->before = FindPieceRanges(tempPath);
    m_archiveIndexRead.store(false);
    overlap->follower = std::jthread([this, &followed = *overlap, window = job.window] {
        FollowArchive(followed, window);
        followed.followerDone.store(true);
        WakeWorkers();
    });
    return overlap;
}

bool OrvexDlg::HoldFollower(std::shared_ptr<ArchiveOverlap>& overlap) {
    if (m_phaseState.load() == WorkflowState::Paused && overlap->follower.joinable() &&
        !overlap->abandon.load()) {
        // Paused: the follower holds where it is for Continue's worker.
        std::lock_guard guard(m_heldFollowerLock);
        if (!m_ending) {
            m_heldFollower = std::move(overlap);
            return true;
        }
    }
    overlap->transferEnded.store(true);
    EndFollower(*overlap);
    overlap->extractionRan = false;
    return false;
}

void OrvexDlg::CompleteArchive(const std::shared_ptr<DownloadJob>& job, ArchiveOverlap& overlap,
                               const std::string& archivePath, const std::string& installDir) {
    CDeCompressProgress sink;
    const auto endFollowing = [&overlap] {
        EndFollower(overlap);
        overlap.extractionRan = false;
    };
    StartPackageWorker(job);

    // The hash taken while the archive arrived, once it has caught up with the transfer's end.
    m_archiveVerifyBusy.store(true);
    WaitUntil([this, &overlap] { return overlap.hashState.load() != ArchiveOverlap::kHashing || Halted(); });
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
    WaitUntil(
        [this, &overlap] { return !overlap.follower.joinable() || overlap.followerDone.load() || Halted(); });
    if (overlap.follower.joinable() && !overlap.followerDone.load()) {
        endFollowing();
        return;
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
        // Whether an extraction runs now is m_extractBusy: progress messages of a failed one may
        // still be arriving.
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
            m_archiveExtracted.store(false);
            StopForCommitFailure(installDir, commit);
            return;
        }
        m_archiveExtracted.store(true);
        m_archiveReady.store(true);
        CheckAllDone();
        return;
    }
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
    WaitUntilFor([this] { return m_extractHandled.load() >= m_extractPosted.load() || Halted(); },
                 kExtractProgressWait);
}

}  // namespace orvex
