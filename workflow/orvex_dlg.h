// OrvexDlg: the installer's workflow and its context in one object. It holds the configuration, the
// workflow state and flags, the status values, the release list, the byte credits and the hash
// cache, and runs the pipeline's steps; it reaches its window only through WorkflowView and raises
// events only through EventReporter.
//
// The members are grouped by the module that owns them; each group's operations live in the source
// file named in its heading. Add a member or operation to its module's group.
//
// Progress: the window hands the workflow one NN_NotifyTarget (SetEngineNotify). The engine posts
// WM_ENGINE_PROGRESS (record: one NN_CurlJob, tag 999) to it from its transfer threads, and the
// archive worker posts WM_EXTRACT_PROGRESS (record: one ProgressBlock, tag 5665) to it during the
// extraction. Its post callback must copy the record (the sender's is gone when it returns) and
// hand the copy to the UI thread, which then calls OnEngineProgress or OnExtractProgress with a
// pointer to the copy, in the order the posts were made. ProgressQueue (workflow/progress_queue.h)
// is such a target for a program without a window; the Qt window queues to its own thread.
//
// Threads: the command handlers and OnCheckTimer run on the UI thread; StartDownload, OnPause,
// RecordError, the list and verification operations also run on workers. A value written by one
// thread and read by another is an atomic, a LockedValue or sits under the lock named beside it.
// The object must outlive every thread it starts; its destructor waits for them (the product keeps
// it for the whole process, which it ends with _exit).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "down/include/nn_down.h"
#include "platform/clock.h"
#include "workflow/config.h"
#include "workflow/download_list.h"
#include "workflow/events.h"
#include "workflow/extract_progress.h"
#include "workflow/extraction_milestones.h"
#include "workflow/locked_value.h"
#include "workflow/staging_tree.h"
#include "workflow/view.h"
#include "workflow/worker_threads.h"

namespace orvex {

struct ArchiveOverlap;
struct ExtractFailure;
struct FollowedArchive;

// 0 when a byte can be written into folder (a file made, written, closed and removed there), else the
// errno of the step that failed (archive_commit.cpp).
int LocalWriteError(const std::string& folder);
// Stops a follower of the archive's transfer and waits for it (archive_follower.cpp).
void EndFollower(ArchiveOverlap& overlap);

// m_lastError after a stop for lack of space; no event carries it (the error codes are the report's).
inline constexpr int kDiskFullError = 28;

// Where a free-space check refuses a start (disk_need.cpp).
enum class SpaceCheck {
    kRestart,  // StartDownload of a Continue or an automatic restart, the list known: nothing runs yet
    kStart,    // the archive worker, the list just prepared, before any transfer of this start
    kIndex,    // the archive's index read: in pieces while the rest arrives, or the whole archive
};

// A release that does not fit: what it still needs and what the disk has, in bytes.
struct SpaceShortfall {
    std::uint64_t need = 0;
    std::uint64_t free = 0;
};

enum class WorkflowState : std::int32_t {
    Idle = 0,
    Downloading = 1,
    Paused = 2,
    SecondHost = 4,
    Finished = 5,
};

// The state's name in logs and console lines ("idle", "downloading", "paused", "second host",
// "finished").
const char* WorkflowStateName(WorkflowState state);

// The argument block of one start, shared by the archive worker and the package workers it starts.
struct DownloadJob {
    std::string baseUrl;
    std::string downloadFolder;
    const NN_NotifyTarget* window = nullptr;
    std::atomic<int> alternate{0};  // set once the archive is verified; read once by a package worker
    class OrvexDlg* owner = nullptr;
};

// A hash worker's request: result = CachedFileHash(path).
struct HashRequest {
    std::string path;
    std::uint32_t result = 0;
    class OrvexDlg* owner = nullptr;
};

// A verification worker's request: result = VerifyFile(name, path).
struct VerifyRequest {
    std::string name;
    bool result = false;
    std::string path;
    class OrvexDlg* owner = nullptr;
};

// Thread procedures of the verification workers; both return 0.
int HashWorker(HashRequest& request);
int VerifyWorker(VerifyRequest& request);

class OrvexDlg {
public:
    // view must outlive the object; events may be null (events then go nowhere) and must outlive
    // the object otherwise.
    explicit OrvexDlg(WorkflowView& view, EventReporter* events = nullptr);
    virtual ~OrvexDlg();
    OrvexDlg(const OrvexDlg&) = delete;
    OrvexDlg& operator=(const OrvexDlg&) = delete;

    // One step's worker (archive, base set, alternate set) runs at most once at a time: a start
    // while it runs is queued, and the running worker's thread takes the queued starts when it ends,
    // unless the phase is paused by then.
    struct SerialWorker {
        std::mutex lock;  // guards the two members below
        bool running = false;
        std::vector<std::function<void()>> pending;
    };

    // Plugs in the event reporter. Call before the first command; events may be null.
    void SetEventReporter(EventReporter* events) { m_events = events; }
    // The engine's progress target for the downloads (the window's); null sends no progress.
    void SetEngineNotify(const NN_NotifyTarget* notify) { m_engineNotify = notify; }
    // Waits for every thread the object has started (not from one of them). A class that overrides
    // a step run by a worker calls it in its destructor.
    void WaitForWorkers() { m_workers.JoinAll(); }

    // ---- Waiting (orvex_dlg.cpp): workers wait on conditions, never on sleeps ----
    // Something a waiting worker may be waiting for changed (the state, a busy flag, a stop thread's
    // end, a follower's progress): wakes WaitUntil's waiters and the archive follower's.
    void WakeWaiters();
    // Wakes WaitUntil's waiters only (a change the follower never waits for).
    void WakeWorkers();
    // Blocks until ready() holds; ready() is asked under the waiters' lock, again after every
    // WakeWaiters or WakeWorkers, so whoever changes what it reads calls one of them afterwards.
    void WaitUntil(const std::function<bool()>& ready);
    // As WaitUntil, for at most timeout; ready()'s last answer.
    bool WaitUntilFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout);
    // The UI thread handled one extraction progress message (AwaitExtractProgressHandled waits for it).
    void NoteExtractProgressHandled();

    // ---- Controller (controller.cpp) ----
    void OnAgreeToggle();   // 1040
    void OnBrowseFolder();  // 1043
    void OnInstall();       // 1025
    void OnPause();         // 1027; also called by workers before a restart
    // OnPause's work; returns the pauses counted once this one is (PauseCount).
    std::uint64_t PauseAndCount();
    void OnContinue();       // 1028
    void OnPlay();           // 1029
    void OnQuit();           // 1007
    void OnMinimize();       // 1006
    void OnShowAgreement();  // 1008
    void OnCheckTimer();     // timer 8899
    // Stops every engine transfer from a thread of its own (New_Stop waits). Called once the state
    // halts the phase: a transfer that registers after the stop then starts stopped (RunSerial's
    // StopOnStart).
    void StopEngineAsync();
    // Hides the windows and ends the process with exit code 0.
    [[noreturn]] void QuitNow();
    // Makes the record of code, stores it (memory and status file) and raises the event with it;
    // with wait, returns once the report has ended.
    void RecordStep(int code, std::string_view errorType = {}, bool wait = false);
    // Takes folder (as typed or chosen) as the install folder: refuses it with a message when it
    // cannot hold an installation, otherwise makes the install and download folders and the status
    // file there. Progress found in another folder no longer counts. True when taken.
    bool AdoptInstallFolder(const std::string& folder);
    // The phase is paused by the user or by a stop (or finished): nothing new may start.
    bool Halted() const;
    // An engine transfer of the archive or a package set is in progress.
    bool DownloadBusy() const;

    // Bars: the position is kept here as well, so that the workflow reads it without asking the
    // window; a position outside 0 to 100 is ignored, as the bar itself ignores it.
    void SetBarPos(int control, int position);
    int BarPos(int control) const;

    // ---- Download phase (download_phase.cpp) ----
    // False when nothing was started (finished, too many restarts, too little space, or a Pause came
    // after `pauses` pauses, as PauseCount counts them; by default those when the call began).
    bool StartDownload(bool resetRetries, bool keepBarPosition, std::optional<std::uint64_t> pauses = {});
    void ReturnToIdle();
    // A failed transfer of the named files into folder that the disk explains: the filesystem has
    // less room left than the files still miss.
    bool OutOfSpace(const std::string& folder, const std::vector<std::string>& names) const;
    // After a failed extraction: the filesystem holding folder has (almost) no room left.
    bool SpaceExhausted(const std::string& folder) const;
    // The paused look (Continue shown, nothing busy) with status in the status line.
    void ShowStopped(const std::string& status);
    // The display from the credits alone, as the finishing check refreshes it.
    void RefreshProgress();
    // Forgets what was found in the previous install folder: readiness, credits, hashes, figures.
    void ForgetProgress();
    // Pauses for lack of space: error "28" recorded, the disk text naming folder (the install folder
    // that filled up), one warning until the user starts again, Continue.
    void StopForDiskSpace(const std::string& folder = {});
    // After a failure: when the proxy is to blame, pauses with the proxy's message (Continue asks
    // for the proxy again) and returns true; a restart would only meet the same proxy. `paused`:
    // the caller has already paused the engine.
    bool StopIfProxyFault(bool paused);
    // Pauses when the install folder kept the verified archive from being unpacked (failedPath is
    // what could not be written): error "41" recorded, the place named in the status line and a
    // warning, Continue. The archive stays; this is no automatic restart.
    void StopForExtractObstacle(const std::string& installDir, const std::string& failedPath);
    // Every listed file is in place with its listed size and hash, and the archive is unpacked.
    bool EveryFileInPlace() const;
    // The pipeline steps that the download, extraction and finishing modules complete. Virtual so a
    // test can watch the controller alone.
    virtual void ArchiveWorker(std::shared_ptr<DownloadJob> job);
    virtual void PackageWorker(std::shared_ptr<DownloadJob> job);
    // Runs ArchiveWorker on a thread of its own, or queues the job while an archive worker runs.
    void StartArchiveWorker(std::shared_ptr<DownloadJob> job);
    // Starts the worker of the package set that the job names now (its alternate field).
    void StartPackageWorker(std::shared_ptr<DownloadJob> job);
    void PackageSetWorker(std::shared_ptr<DownloadJob> job, bool alternate);
    void RunSerial(SerialWorker& worker, std::function<void()> body);
    // NN_Down_nn; a -199 that no pause explains any more (a restart's late stop) is retried.
    // With watchFiles, the call fetches from the first host and is stopped and answered with 0 when
    // those files stop growing (FirstHostWatch), so that the caller asks the second host.
    int RunEngineDownload(const std::string& urlList, const std::string& folder,
                          const NN_NotifyTarget* window, int id,
                          const std::vector<std::string>* watchFiles = nullptr);
    // True when baseUrl is the first content host and there is a second one to ask.
    bool IsFirstOfTwoHosts(const std::string& baseUrl) const;
    // Marks a download busy flag and wakes whoever waits for the transfers (archive_follower.cpp's
    // worker side, the stop thread).
    void SetDownloadBusy(std::atomic<bool>& flag, bool busy);
    int DownloadArchive(const std::string& downloadFolder, const std::string& baseUrl,
                        const NN_NotifyTarget* window, int id, std::string& archivePath);
    // While the archive arrives in pieces: extracts it and hashes it as its bytes land, starting
    // again whenever the transfer starts the file again from zero; returns once both are over for
    // the transfer's last start, once the transfer ended without starting in pieces, or once
    // overlap.abandon stops it. A pause holds it where it is (no write) until Continue's transfer
    // resumes the file or abandon rises (archive_follower.cpp).
    void FollowArchive(ArchiveOverlap& overlap, const NN_NotifyTarget* window);
    // The follower of this start's transfer of the archive: the one a pause left holding when it
    // follows the same file from the same host, else a new one, its thread started
    // (archive_follower.cpp).
    std::shared_ptr<ArchiveOverlap> FollowTransfer(const DownloadJob& job, const std::string& installDir);
    // After the transfer stopped: a pause (not abandon, not the dialog's end) leaves the follower
    // holding for Continue's worker and returns true; otherwise it is ended.
    bool HoldFollower(std::shared_ptr<ArchiveOverlap>& overlap);
    // After the archive's transfer completed: its hash (followed, or taken now), then its extraction
    // into the staging tree (followed, or from the whole archive) and the commit, or the failure's
    // handling (archive_follower.cpp).
    void CompleteArchive(const std::shared_ptr<DownloadJob>& job, ArchiveOverlap& overlap,
                         const std::string& archivePath, const std::string& installDir);
    // The follower a paused archive worker left holding, for Continue's worker to take on; null when
    // there is none or it does not follow the same file from the same host.
    std::shared_ptr<ArchiveOverlap> TakeHeldFollower(const std::string& tempPath,
                                                     const std::string& installDir,
                                                     const std::string& baseUrl);
    int DownloadPackages(const std::string& installFolder, const std::string& baseUrl,
                         const NN_NotifyTarget* window, int id, std::string& glimPath, std::string& dataPath,
                         bool alternate);
    virtual void CheckAllDone();

    // ---- Heal at the start (heal_phase.cpp) ----
    // On an install folder that already holds files of the release, with no archive transfer to
    // resume: the archive's index, a check of every item it lists against the folder, then only the
    // solid blocks that hold missing or damaged items, unpacked aside and put in place. True when
    // the archive's part of this start was done so (the packages and the finishing follow), or was
    // stopped by a pause; false when the whole archive is to be fetched as on a fresh folder
    // (nothing of the release there, hosts that ignore Range, most of the archive needed, or a
    // heal that failed).
    bool HealInstead(const std::shared_ptr<DownloadJob>& job, const std::string& installDir);

    // ---- The workflow's state (workflow_state.cpp): every change of m_phaseState goes through these,
    // and each is logged ----
    // From `from` to `to`, only while the state is still `from` and no Pause has come since `pauses`
    // (PauseCount) was read; false, with nothing changed, otherwise.
    bool ChangeState(WorkflowState from, WorkflowState to, std::uint64_t pauses, const char* why);
    // To `to` whatever the state was (the end).
    void SetState(WorkflowState to, const char* why);
    // Paused (unless finished), counted as a pause; returns the count after it.
    std::uint64_t EnterPaused(const char* why);
    std::uint64_t PauseCount() const;
    // m_healStop raised when the phase is halted, lowered otherwise, under the state lock: a pause
    // that comes just as a heal begins still stops it.
    void ArmHealStop();
    // A worker's restart after a failure: pauses the transfers, then starts again (from the second
    // host when secondHost), unless a Pause of the user's came in between.
    void RestartAfterFailure(bool secondHost);

    // ---- The archive's way into the install folder (archive_commit.cpp) ----
    // ExtractArchive into a fresh staging tree inside installDir's download folder, refusing items
    // aimed at the download folder; a local failure's path is given as the install folder's.
    int ExtractStaged(const std::string& installDir, const std::string& archivePath, ISevenZipCallback* sink,
                      ExtractFailure* failure, FollowedArchive* follow = nullptr);
    // Moves the staged tree into installDir (only for an archive that passed its hash), then removes
    // the staging tree.
    CommitResult CommitStaged(const std::string& installDir);
    // Removes the staging tree: nothing of it may reach the install folder.
    void DiscardStaged(const std::string& installDir);
    // Pauses for a commit the install folder stopped: the disk's text or the folder's; the archive
    // stays.
    void StopForCommitFailure(const std::string& installDir, const CommitResult& commit);
    // The content host a start fetches from: the second one when secondHost, unless a host whose
    // archive failed the hash is the one asked and the other has not failed.
    std::string PickContentHost(bool secondHost);
    // Remembers that baseUrl served an archive that failed the hash; false when no host is left.
    bool RefuseHost(const std::string& baseUrl);
    void ForgetRefusedHosts();
    // After a failed transfer into folder: when folder takes no write (read-only, full, over quota),
    // pauses with the folder's message (or the disk's) and returns true; a restart would meet the same.
    bool StopIfFolderUnwritable(const std::string& folder);
    // Waits, for a bounded time and only while nothing halts the pipeline, until the UI thread has
    // handled every extraction progress message posted so far.
    void AwaitExtractProgressHandled();
    virtual void LaunchUpdater();
    // Records the install folder for other programs ("Aldmoor" in the key store).
    virtual void WriteInstallPathValue(const std::string& folder);

    // ---- Disk need (disk_need.cpp) ----
    // What the archive (archivePresent of it on the disk, or what the download folder holds when not
    // given) and the listed packages still miss in installDir, in whole allocation units.
    std::uint64_t DownloadStillMissing(const std::string& installDir, std::uint64_t unit,
                                       std::optional<std::int64_t> archivePresent = std::nullopt) const;
    // Before the transfers, once the list is known: the files still to fetch do not fit the install
    // folder's disk. Nothing while the list is not known or the disk cannot be asked.
    std::optional<SpaceShortfall> StartShortfall() const;
    // Once the archive's index is read: the archive's missing bytes (archivePresent() of it on the
    // disk), the files not yet in place and the packages do not fit.
    std::optional<SpaceShortfall> IndexShortfall(const std::string& installDir,
                                                 const std::vector<IndexedFile>& files,
                                                 const std::function<std::int64_t()>& archivePresent) const;
    // Stops the start for lack of room: error "28" recorded (once until the user starts again),
    // paused with Continue, the need and the free space in the status line and a message. At the
    // start (kRestart, kStart) the folders this start made go again and the folder chooser opens.
    void RefuseForSpace(const SpaceShortfall& shortfall, SpaceCheck when);
    // Removes the download and install folders the last adoption made, as long as no transfer has
    // begun in them since.
    void RemoveFoldersMadeForStart();

    // ---- Progress display (progress_display.cpp); UI thread, except the refresh from CheckAllDone ----
    int OnEngineProgress(const NN_CurlJob* job, int tag);  // WM_ENGINE_PROGRESS; 0
    void ShowDownloadProgress(const NN_CurlJob& job);
    void CheckDiskSpace();
    int OnExtractProgress(const ProgressBlock* counts, int tag);  // WM_EXTRACT_PROGRESS; 1

    // ---- Status file (status_file.cpp) ----
    // Writes the record of code with the current values; errorType is stored for code 11 only.
    // Returns the record, which is kept whether or not the file could be written.
    StatusRecord WriteStatusRecord(int code, std::string_view errorType = {});

    // ---- Release list (release_list.cpp; the list format in download_list.h) ----
    bool PrepareList();
    // A list whose lines break a rule is refused whole: it adds no entry, and its error is logged
    // and kept (the first of the preparation) for ListFailureText.
    bool FetchList(const std::string& urlList, const std::string& folder, bool watchFirstHost = false);
    ListError ParseList(const std::string& folder);
    void ClassifyEntries();
    std::uint32_t ExpectedHash(const std::string& name) const;
    std::int64_t ExpectedSize(const std::string& name) const;
    // What the window says when PrepareList fails: the refused list's faulty line, else that no
    // list could be had.
    std::string ListFailureText() const;
    // A status record for code 11 with errorType code, then event 11.
    void RecordError(std::string_view code);
    // Snapshots of the list, safe from any thread.
    std::string Version() const;
    std::vector<ListEntry> ListEntries() const;
    std::vector<std::string> ArchiveUrls() const;
    std::vector<std::string> PackageUrls() const;
    std::vector<std::string> AltPackageUrls() const;

    // ---- Verification (verification.cpp) ----
    std::uint32_t CachedFileHash(const std::string& path);
    void ForgetFileHash(const std::string& path);
    bool VerifyFile(const std::string& name, const std::string& path);
    // VerifyFile for the archive whose hash was taken while it arrived: the whole temporary becomes
    // the archive, remembered with that hash, which is then compared with the list's.
    bool PromoteArchive(const std::string& path, std::uint32_t hash);
    bool HashCached(const std::string& path) const;

    // ===== Members =====

    // Configuration (config.h), filled on the UI thread before any worker starts.
    InstallerConfig m_config;

    // Controller; m_phaseState changes only through ChangeState, SetState and EnterPaused.
    std::atomic<WorkflowState> m_phaseState{WorkflowState::Idle};
    mutable std::mutex m_stateLock;          // orders the changes of m_phaseState and m_pauses
    std::atomic<std::uint64_t> m_pauses{0};  // pauses since the object was made
    LockedValue<std::string> m_installDir;
    std::atomic<int> m_savedPercent{0};
    std::mutex m_retryLock;                 // guards every change of m_retryCount
    std::atomic<int> m_retryCount{0};       // automatic restarts since the user's last start
    std::atomic<int> m_lastError{0};        // the last error code recorded, or kDiskFullError
    std::atomic<bool> m_agreeTicked{true};  // the agreement box's tick
    std::string m_channelId = "0";          // set before the first report, read by reports
    std::string m_osName;                   // likewise

    // Download phase: busy flags (an engine call, check or extraction is running) and readiness
    std::atomic<bool> m_archiveDownloadBusy{false};
    std::atomic<bool> m_packageDownloadBusy{false};
    std::atomic<bool> m_altPackageDownloadBusy{false};
    std::atomic<bool> m_extractBusy{false};
    std::atomic<bool> m_archiveVerifyBusy{false};
    std::atomic<bool> m_packageVerifyBusy{false};
    std::atomic<bool> m_altPackageVerifyBusy{false};
    std::atomic<bool> m_archiveReady{false};
    std::atomic<bool> m_archiveExtracted{false};
    std::atomic<bool> m_packagesReady{false};
    std::atomic<bool> m_altPackagesReady{false};
    // The extraction that follows the archive's transfer has read the archive's index.
    std::atomic<bool> m_archiveIndexRead{false};
    // How many extractions that follow the transfer began, over the dialog's life: each one unpacks
    // from the archive's start.
    std::atomic<int> m_followedExtractions{0};
    // That extraction is held by a pause (in its read or before its next write): it keeps its place.
    std::atomic<bool> m_extractHeld{false};
    // Extraction progress messages posted by the archive worker and handled by the UI thread: the
    // worker lets the last ones arrive (their milestones report) before the installation finishes.
    std::atomic<std::uint64_t> m_extractPosted{0};
    std::atomic<std::uint64_t> m_extractHandled{0};
    std::atomic<bool> m_finishingClaimed{false};  // the finishing steps ran (once per installation)
    // The finishing, or a refusal for lack of room, removed the download folder.
    std::atomic<bool> m_downloadFolderRemoved{false};
    // The outermost folder the last adoption made for the download folder; cleared once a transfer
    // may write there.
    LockedValue<std::string> m_madeForStart;
    std::atomic<bool> m_diskFull{false};         // stopped for lack of space since the user's start
    std::atomic<bool> m_proxyFault{false};       // stopped for the proxy since the user's start
    std::atomic<bool> m_extractObstacle{false};  // stopped by the install folder since the user's start
    LockedValue<std::string> m_downloadDir;
    std::mutex m_refusedHostsLock;         // guards m_refusedHosts
    std::set<std::string> m_refusedHosts;  // hosts whose archive failed the hash since the user's start
    SerialWorker m_archiveWorker;
    SerialWorker m_packageWorker;
    SerialWorker m_altPackageWorker;

    // The heal at the start (heal_phase.cpp): where it is, the check's percent, its stop (every
    // pause and the end raise it; ArmHealStop lowers it) and what the last one found and fetched.
    enum class HealStage : int { kNone, kIndex, kCheck, kTransfer };
    struct HealSummary {
        bool ran = false;  // the index was read and the folder checked
        std::uint64_t archiveBytes = 0;
        std::uint64_t indexBytes = 0;
        std::uint64_t checkedBytes = 0;
        std::size_t items = 0;        // the items the index lists
        std::size_t damaged = 0;      // of them, missing or damaged
        std::uint64_t needBytes = 0;  // the blocks' bytes a heal fetches for them
        std::uint64_t fetchedBytes = 0;
        bool healed = false;   // the damaged items were fetched and put in place (or there were none)
        std::string declined;  // why the whole archive was fetched instead, when it was
    };
    std::atomic<HealStage> m_healStage{HealStage::kNone};
    std::atomic<int> m_checkPercent{0};
    std::atomic<std::int32_t> m_healStop{0};
    LockedValue<HealSummary> m_healSummary;

    // Status values (progress display)
    std::atomic<int> m_percent{0};
    std::atomic<double> m_avgSpeed{0};
    // The display's figures, per file kind 1 to 5 (index kind - 1); m_displayLock guards them, since
    // CheckAllDone refreshes the display from a worker while the UI thread handles a report.
    mutable std::mutex m_displayLock;
    double m_kindBytes[5] = {};
    double m_kindSpeed[5] = {};
    std::array<std::uint32_t, 5> m_kindTick = [] {  // the tick at which the object was made
        std::array<std::uint32_t, 5> ticks;
        ticks.fill(GetTickCount32());
        return ticks;
    }();
    double m_downloadedMb = 0;
    double m_totalSpeed = 0;
    double m_lastTotalSpeed = 0;
    int m_zeroSpeedCount = 0;
    bool m_downloadMilestones[6] = {};           // 1, 5, 10, 30, 70, 100 %: each once for the object's life
    std::atomic<bool> m_diskWarningOpen{false};  // one disk-space warning at a time
    ExtractionMilestones m_extractMilestones;    // UI thread only

    // Release list: m_listLock guards the version, the table, the three download lists and the
    // list error.
    mutable std::shared_mutex m_listLock;
    std::string m_version;
    std::vector<ListEntry> m_listEntries;
    std::vector<std::string> m_archiveUrls;
    std::vector<std::string> m_altPackageUrls;
    std::vector<std::string> m_packageUrls;
    ListError m_listError;  // the first refused list's error in the last preparation
    std::atomic<double> m_archiveMb{0};
    std::atomic<double> m_packagesMb{0};
    std::atomic<double> m_totalMb{0};

    // Verification: byte credits of files present and verified, and the hash cache.
    std::atomic<double> m_archiveDoneBytes{0};
    std::atomic<double> m_glimDoneBytes{0};
    std::atomic<double> m_altGlimDoneBytes{0};
    std::atomic<double> m_dataDoneBytes{0};
    std::atomic<double> m_altDataDoneBytes{0};
    mutable std::mutex m_hashCacheLock;  // guards m_hashCache
    std::map<std::string, std::uint32_t> m_hashCache;

protected:
    WorkflowView& m_view;
    EventReporter* m_events = nullptr;
    const NN_NotifyTarget* m_engineNotify = nullptr;
    std::atomic<int> m_mainBarPos{0};
    std::atomic<int> m_extractBarPos{0};

    // WaitUntil's condition; m_stopsRunning counts the stop threads still at work (under m_wakeLock).
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    int m_stopsRunning = 0;

    // The follower kept across a pause; no worker leaves one once the dialog is going.
    std::mutex m_heldFollowerLock;
    std::shared_ptr<ArchiveOverlap> m_heldFollower;
    bool m_ending = false;  // under m_heldFollowerLock

    // Last member: destroyed first, so every thread has ended before the members it uses go.
    WorkerThreads m_workers;
};

}  // namespace orvex
