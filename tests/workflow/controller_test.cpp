/*
 * Tests the installer's controller, OrvexDlg, through a subclass that swaps the archive worker,
 * the updater launch and the install-path write for recorders, so no transfer, child program or
 * shared setting is touched. Each test drives the controller's handlers (install, pause, continue,
 * browse, play, quit, timer ticks and worker restarts) and then checks three things: the
 * FakeView's recorded control state and calls, the atomic phase state, and the events the
 * RecordingReporter received. The fixture injects the free-space figure and the status-file path,
 * which live outside the fixture, and resets both in TearDown. Worker threads run in the
 * background, so tests call WaitForWorkers before reading what they recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "tests/support/temp_dir.h"
#include "tests/workflow/fake_view.h"
#include "workflow/disk_need.h"
#include "workflow/orvex_dlg.h"
#include "workflow/status_file.h"

namespace orvex {
namespace {

using test::FakeView;
using test::RecordingReporter;

// Binary gigabyte. SetFreeGigabytes(20) gives 21,474,836,480 bytes, which the free-space line
// shows as 21.4 GB, and 3 gives 3,221,225,472 bytes, shown as 3.2 GB.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The controller alone: the pipeline steps of later modules only note that they were called.
class TestDlg : public OrvexDlg {
public:
    using OrvexDlg::OrvexDlg;
    // The workers call the overrides below, which use lock and the vectors. Those members are
    // destroyed only after this body runs, so waiting here keeps a late worker from touching freed
    // members.
    ~TestDlg() override { WaitForWorkers(); }

    // Stands in for the download: it only notes which host the start chose. It runs on worker
    // threads, so it appends under the lock.
    void ArchiveWorker(std::shared_ptr<DownloadJob> job) override {
        std::lock_guard guard(lock);
        workerBaseUrls.push_back(job->baseUrl);
    }
    // A file rather than a member records the launch, because in the Play tests OnPlay runs in a
    // forked child that exits. The parent can still see the file afterwards.
    void LaunchUpdater() override { test::WriteFile(launchMarker, "launched"); }
    void WriteInstallPathValue(const std::string& folder) override {
        std::lock_guard guard(lock);
        recordedFolders.push_back(folder);
    }
    // Returns a copy taken under the lock, so the test never reads the vector while a worker may
    // still be appending.
    std::vector<std::string> WorkerBaseUrls() {
        std::lock_guard guard(lock);
        return workerBaseUrls;
    }

    std::string launchMarker;
    std::mutex lock;
    std::vector<std::string> workerBaseUrls;
    // Appended on the thread that calls OnInstall, and read by the tests after that call returns.
    std::vector<std::string> recordedFolders;
};

class Controller : public ::testing::Test {
protected:
    // 20 GiB free keeps the space checks from refusing a start. Only the Games parent is created,
    // so Install itself must make the Aldmoor folder.
    void SetUp() override {
        SetFreeGigabytes(20);
        folder = root / "Games/Aldmoor/";
        ASSERT_TRUE(MakeDirectories(root / "Games"));
        view.SetText(ctl::kFolderBox, folder);
        dlg.m_config.m_domainUrl = "https://first.example/";
        dlg.m_config.m_sourceIp = "https://second.example/";
        dlg.launchMarker = root / "launched";
        // Starts each test with no status file, so records go only where a test puts them.
        SetStatusFilePath("");
    }
    // The space query and the status path are settings outside the fixture. Clearing them keeps
    // one test's fake figures out of the next test.
    void TearDown() override {
        SetFreeSpaceQuery({});
        SetStatusFilePath("");
    }
    // The lambda captures gb by value, so the query keeps answering with this figure after the
    // call returns. For example, 3 gives 3 × kGiB.
    void SetFreeGigabytes(std::uint64_t gb) {
        SetFreeSpaceQuery([gb](const std::string&) { return std::optional<std::uint64_t>(gb * kGiB); });
    }
    // A status file in place without pressing install.
    std::string UseStatusFile() {
        const std::string path = root / "downinfo.ini";
        SetStatusFilePath(path);
        EXPECT_TRUE(CreateStatusFile(path));
        return path;
    }
    // folder ends with '/', so this is <root>/Games/Aldmoor/tmp_download/downinfo.ini, the file
    // Install creates.
    std::string StatusPath() const { return folder + "tmp_download/downinfo.ini"; }

    test::TempDir root;
    std::string folder;
    FakeView view;
    RecordingReporter events;
    // Declared after view and events, so dlg is built after them and destroyed before them; its
    // destructor's wait still has both alive.
    TestDlg dlg{view, &events};
};

// The first toggle unchecks the box and disables Install. The second checks it again. Once Install
// is pressed, toggling makes no view call at all.
TEST_F(Controller, AgreementBoxGatesTheInstallButtonUntilInstall) {
    dlg.OnAgreeToggle();
    EXPECT_EQ(view.Checked(ctl::kAgreeBox), false);
    EXPECT_FALSE(view.Enabled(ctl::kInstall));
    for (int button : {ctl::kPlay, ctl::kContinue, ctl::kPause}) {
        EXPECT_FALSE(view.Visible(button)) << button;
    }
    dlg.OnAgreeToggle();
    EXPECT_EQ(view.Checked(ctl::kAgreeBox), true);
    EXPECT_TRUE(view.Enabled(ctl::kInstall));

    dlg.OnInstall();
    // The call count is a mark, so only the calls made after it are compared.
    const std::size_t mark = view.CallCount();
    dlg.OnAgreeToggle();
    EXPECT_TRUE(view.CallsSince(mark).empty());
    EXPECT_EQ(view.Checked(ctl::kAgreeBox), true);
}

TEST_F(Controller, InstallPreparesFoldersStatusFileAndStarts) {
    dlg.OnInstall();

    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Downloading);
    EXPECT_EQ(dlg.recordedFolders, std::vector<std::string>({folder}));
    EXPECT_EQ(dlg.m_downloadDir.Get(), folder + "tmp_download");
    EXPECT_EQ(StatusFilePath(), StatusPath());
    EXPECT_TRUE(IniSectionExists(StatusPath(), "Decompress"));
    EXPECT_FALSE(view.Visible(ctl::kInstall));
    EXPECT_TRUE(view.Visible(ctl::kPause));
    EXPECT_TRUE(view.Enabled(ctl::kPause));
    EXPECT_FALSE(view.Enabled(ctl::kFolderBox));
    EXPECT_FALSE(view.Enabled(ctl::kBrowse));
    EXPECT_EQ(view.BarStyle(ctl::kMainBar), 1);
    EXPECT_TRUE(view.Animating(ctl::kBusyPicture));
    EXPECT_EQ(view.Text(ctl::kBusyText), "校验文件中...");
    EXPECT_TRUE(view.TimerRunning(kCheckTimer));
    // The worker starts asynchronously; only after this wait has it surely recorded its host.
    dlg.WaitForWorkers();
    EXPECT_EQ(dlg.WorkerBaseUrls(), std::vector<std::string>({"https://first.example/"}));

    ASSERT_EQ(events.Codes(), std::vector<int>({kEventInstall}));
    EXPECT_EQ(events.Events()[0].record.at("Downloaded"), "0%");
    EXPECT_NE(events.Events()[0].record.at("Time"), "");
}

// No fixed figure refuses a start: a small disk takes a small release. Until the list says what the
// release needs, Install starts; once it is known, a Continue that cannot fit what is still missing
// is refused with the need and the free space, error 28 and the folder chooser, and stays paused.
TEST_F(Controller, StartsAreRefusedByWhatTheReleaseNeedsNotByAFixedFigure) {
    // 1,000,000 bytes is less than the 2,300,000 the list below asks for. With no list yet,
    // Install still starts.
    SetFreeSpaceQuery([](const std::string&) { return std::optional<std::uint64_t>(1'000'000); });
    dlg.OnInstall();
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Downloading);
    dlg.WaitForWorkers();
    EXPECT_EQ(dlg.WorkerBaseUrls(), std::vector<std::string>({"https://first.example/"}));

    {
        // The list is filled under the controller's list lock, in the way a worker's list download
        // would fill it.
        std::unique_lock guard(dlg.m_listLock);
        ListEntry archive;
        archive.name = "aldmoor.7z";
        archive.size = 2'000'000;
        ListEntry package;
        package.name = "glim.pkd";
        package.size = 300'000;
        dlg.m_listEntries = {archive, package};
        dlg.m_packageUrls = {"2/glim.pkd"};
    }
    dlg.OnPause();
    // nullopt answers the folder chooser as cancelled, so the folder box keeps its value.
    view.SetFolderChoice(std::nullopt);
    dlg.OnContinue();
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
    EXPECT_TRUE(view.Visible(ctl::kContinue));
    EXPECT_FALSE(view.Visible(ctl::kPause));
    // Both files whole, each in whole units of the folder's filesystem.
    const std::uint64_t unit = AllocationUnit(folder);
    EXPECT_EQ(view.Text(ctl::kStatusLabel),
              DiskNeedStatusText(OnDisk(2'000'000, unit) + OnDisk(300'000, unit), 1'000'000));
    EXPECT_EQ(view.Text(ctl::kStatusLabel).rfind("磁盘空间不足: 需要 2.", 0), 0u);
    const auto calls = view.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Choose 安装到:|" + folder), calls.end());
    EXPECT_EQ(view.Text(ctl::kFreeSpaceLine),
              "请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 0.0 GB.");
    dlg.WaitForWorkers();
    // Still one host recorded: the refused Continue started no worker.
    EXPECT_EQ(dlg.WorkerBaseUrls().size(), 1u);
    EXPECT_EQ(dlg.m_lastError.load(), kDiskFullError);
    const auto recorded = events.Events();
    ASSERT_EQ(events.Codes(), std::vector<int>({kEventInstall, kEventPause, kEventError}));
    EXPECT_EQ(recorded.back().record.at("ErrorType"), "28");

    // Room made: the same Continue starts.
    SetFreeGigabytes(20);
    dlg.OnContinue();
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Downloading);
    dlg.WaitForWorkers();
    // After the refusal, the same Continue now starts a second worker.
    EXPECT_EQ(dlg.WorkerBaseUrls().size(), 2u);
}

// The chosen folder gains a trailing '/'. A cancelled chooser leaves the box alone but still
// recomputes the space line from the new 3 GiB figure.
TEST_F(Controller, BrowseAddsTheSeparatorAndAlwaysRefreshesTheSpaceLine) {
    view.SetFolderChoice(root / "Other");
    dlg.OnBrowseFolder();
    EXPECT_EQ(view.Text(ctl::kFolderBox), root / "Other/");
    EXPECT_EQ(view.Text(ctl::kFreeSpaceLine),
              "请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 21.4 GB.");

    SetFreeGigabytes(3);
    view.SetFolderChoice(std::nullopt);
    dlg.OnBrowseFolder();
    EXPECT_EQ(view.Text(ctl::kFolderBox), root / "Other/");
    EXPECT_EQ(view.Text(ctl::kFreeSpaceLine),
              "请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 3.2 GB.");
}

// Pause saves the bar's 40. The 101 is ignored and the 0 is overwritten, because Continue puts the
// saved 40 back on both the view and the controller's copy.
TEST_F(Controller, PauseKeepsTheBarAndContinueRestoresIt) {
    dlg.OnInstall();
    dlg.SetBarPos(ctl::kMainBar, 40);
    dlg.OnPause();

    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
    EXPECT_EQ(dlg.m_savedPercent.load(), 40);
    EXPECT_TRUE(view.Visible(ctl::kContinue));
    EXPECT_TRUE(view.Enabled(ctl::kContinue));
    for (int button : {ctl::kPause, ctl::kInstall, ctl::kPlay}) {
        EXPECT_FALSE(view.Visible(button)) << button;
    }
    EXPECT_FALSE(view.TimerRunning(kCheckTimer));
    EXPECT_FALSE(view.Animating(ctl::kBusyPicture));
    EXPECT_FALSE(view.Visible(ctl::kBusyText));
    // Pause starts a thread of its own, which must finish before the bar is changed again.
    dlg.WaitForWorkers();  // the stop thread

    dlg.SetBarPos(ctl::kMainBar, 101);  // ignored, as the bar ignores it
    dlg.SetBarPos(ctl::kMainBar, 0);
    dlg.OnContinue();
    EXPECT_EQ(view.Bar(ctl::kMainBar), 40);
    EXPECT_EQ(dlg.BarPos(ctl::kMainBar), 40);
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Downloading);
    EXPECT_TRUE(view.Visible(ctl::kPause));
    EXPECT_FALSE(view.Visible(ctl::kContinue));
    EXPECT_TRUE(view.TimerRunning(kCheckTimer));
    EXPECT_EQ(events.Codes(), std::vector<int>({kEventInstall, kEventPause, kEventContinue}));
}

// Each event's record must already hold its fields, such as Time and Downloaded, when the reporter
// sees it.
TEST_F(Controller, EveryEventFindsItsFreshRecord) {
    dlg.OnInstall();
    dlg.m_percent = 37;
    dlg.m_avgSpeed = 512.9;
    dlg.OnPause();
    dlg.OnContinue();
    dlg.OnPause();
    dlg.RecordError("23");
    dlg.OnPlay();

    const auto recorded = events.Events();
    ASSERT_EQ(events.Codes(), std::vector<int>({kEventInstall, kEventPause, kEventContinue, kEventPause,
                                                kEventError, kEventPlay}));
    for (const auto& event : recorded) {
        EXPECT_NE(event.record.at("Time"), "") << "event " << event.code << " came before its record";
    }
    EXPECT_EQ(recorded[1].record.at("Downloaded"), "37%");
    // An average speed of 512.9 is written as 512KB/S, with the fraction dropped.
    EXPECT_EQ(recorded[1].record.at("AverageSpeed"), "512KB/S");
    EXPECT_EQ(recorded[4].record.at("ErrorType"), "23");
    // Play waits on its report before going on.
    EXPECT_TRUE(recorded[5].waited);
}

// Play in any unfinished state only records and waits. The launch marker stays absent.
TEST_F(Controller, PlayBeforeFinishedRecordsAndWaitsButDoesNotLaunch) {
    UseStatusFile();
    for (auto state : {WorkflowState::Idle, WorkflowState::Downloading, WorkflowState::Paused}) {
        dlg.m_phaseState = state;
        dlg.OnPlay();
    }
    EXPECT_FALSE(FileExists(dlg.launchMarker));
    const auto recorded = events.Events();
    ASSERT_EQ(recorded.size(), 3u);
    for (const auto& event : recorded) {
        EXPECT_EQ(event.code, kEventPlay);
        EXPECT_TRUE(event.waited);
        EXPECT_NE(event.record.at("Time"), "");
    }
}

TEST_F(Controller, PlayWhenFinishedLaunchesAndEnds) {
    const std::string path = UseStatusFile();
    dlg.m_phaseState = WorkflowState::Finished;
    // The fast style forks. The child runs OnPlay and must exit with code 0, and the parent then
    // reads the files the child wrote.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(dlg.OnPlay(), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(FileExists(dlg.launchMarker));
    EXPECT_EQ(IniRead(path, "Play", "Downloaded", ""), "0%");  // the child's record
}

// A "no" answer asks once and changes nothing else: phase, timer, status file and events all stay
// as they were.
TEST_F(Controller, QuitAnsweredNoChangesNothing) {
    dlg.OnInstall();
    const std::string before = test::ReadFile(StatusPath());
    const std::size_t mark = view.CallCount();
    view.SetAnswer(false);

    dlg.OnQuit();

    EXPECT_EQ(view.CallsSince(mark), std::vector<std::string>({"Ask 退出安装？|提示"}));
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Downloading);
    EXPECT_TRUE(view.TimerRunning(kCheckTimer));
    EXPECT_EQ(test::ReadFile(StatusPath()), before);
    EXPECT_EQ(events.Codes(), std::vector<int>({kEventInstall}));
}

TEST_F(Controller, QuitAnsweredYesRecordsAndEnds) {
    const std::string path = UseStatusFile();
    view.SetAnswer(true);
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(dlg.OnQuit(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(IniRead(path, "Quit", "Downloaded", ""), "0%");  // the child's record
}

TEST_F(Controller, SixthAutomaticRestartGivesUpUntilContinue) {
    dlg.OnInstall();
    // A state that marks a failed transfer. StartDownload then restarts from the second host.
    dlg.m_phaseState = WorkflowState::SecondHost;  // a failed transfer: restarts take the second host
    for (int i = 1; i <= 5; ++i) {
        // Each restart comes from a thread of its own, as restarts from workers do.
        std::thread([&] { dlg.StartDownload(false, false); }).join();  // restarts come from workers
        // Each restart's worker runs before the next failure: a start queued behind a running worker
        // is dropped by the pause that giving up makes.
        dlg.WaitForWorkers();
        EXPECT_EQ(dlg.m_retryCount.load(), i);
        EXPECT_EQ(view.Text(ctl::kStatusLabel), "网络错误,正在重试");
        EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Downloading);
        dlg.m_phaseState = WorkflowState::SecondHost;
    }
    std::thread([&] { dlg.StartDownload(false, false); }).join();
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
    EXPECT_EQ(view.Text(ctl::kStatusLabel), "网络错误");
    EXPECT_EQ(view.Text(ctl::kSpeedLabel), "速度: 0.00 KB/S");
    EXPECT_TRUE(view.Visible(ctl::kContinue));
    dlg.WaitForWorkers();
    auto urls = dlg.WorkerBaseUrls();
    // Install's worker uses the first host and the five restarts use the second. The sixth start
    // gives up, pauses and records no host.
    ASSERT_EQ(urls.size(), 6u);  // install, then five restarts; the sixth starts nothing
    EXPECT_EQ(urls[0], "https://first.example/");
    for (std::size_t i = 1; i < urls.size(); ++i) {
        EXPECT_EQ(urls[i], "https://second.example/");
    }

    // Continue clears the retry count and goes back to the first host.
    dlg.OnContinue();
    EXPECT_EQ(dlg.m_retryCount.load(), 0);
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Downloading);
    dlg.WaitForWorkers();
    EXPECT_EQ(dlg.WorkerBaseUrls().back(), "https://first.example/");
}

// Six restarts race. The count must reach 6 with no increment lost, and only the start that
// crossed the limit pauses, which gives exactly one Pause event.
TEST_F(Controller, ConcurrentRestartsAreCountedOnceEach) {
    dlg.OnInstall();
    std::vector<std::thread> workers;
    for (int i = 0; i < 6; ++i) {
        workers.emplace_back([&] { dlg.StartDownload(false, false); });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(dlg.m_retryCount.load(), 6);
    const auto codes = events.Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kEventPause), 1);  // exactly one gave up
}

// A worker's restart pauses, then gets ready to start again (diagnosing the proxy may take seconds).
// A Pause the user presses in that time wins: neither the second host's state nor the start replaces
// it, nothing starts, and Continue starts afresh.
TEST_F(Controller, PauseWhileARestartGetsReadyWinsOverTheRestart) {
    dlg.OnInstall();
    dlg.WaitForWorkers();
    ASSERT_EQ(dlg.WorkerBaseUrls().size(), 1u);
    std::thread([&] {
        // The pause count taken at the worker's own pause acts as a token. The ChangeState and
        // StartDownload calls below pass it after the user's Pause, and both are refused.
        const std::uint64_t pauses = dlg.PauseAndCount();  // the worker's own pause
        dlg.OnPause();                                     // the user's, while the restart gets ready
        EXPECT_FALSE(dlg.ChangeState(WorkflowState::Paused, WorkflowState::SecondHost, pauses, "test"));
        EXPECT_FALSE(dlg.StartDownload(false, false, pauses));
    }).join();
    dlg.WaitForWorkers();
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
    EXPECT_EQ(dlg.WorkerBaseUrls().size(), 1u) << "a start ran after the Pause";
    EXPECT_TRUE(view.Visible(ctl::kContinue));
    EXPECT_FALSE(view.Visible(ctl::kPause));

    dlg.OnContinue();
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Downloading);
    dlg.WaitForWorkers();
    EXPECT_EQ(dlg.WorkerBaseUrls().size(), 2u);

    // Without a Pause in between, the worker's restart goes on to the second host.
    std::thread([&] { dlg.RestartAfterFailure(true); }).join();
    dlg.WaitForWorkers();
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Downloading);
    EXPECT_EQ(dlg.WorkerBaseUrls().back(), "https://second.example/");
}

TEST_F(Controller, CheckTimerFollowsTheBusyFlags) {
    // Each row starts from the other state than the one it expects, so a missing hide or show fails.
    // Hiding leaves the timer as it is; showing starts it again.
    struct Case {
        const char* label;
        // A pointer to an atomic member lets each row name which busy flag to set on its own
        // controller.
        std::atomic<bool> OrvexDlg::*flag;
        int retries;
        bool startShown;  // indicator shown, animating and timer running before the tick
        bool shown;       // indicator (picture and text) shown and animating afterwards
        bool timer;       // timer running afterwards
    };
    const Case cases[] = {
        {"extraction hides", &OrvexDlg::m_extractBusy, 0, true, false, true},
        {"archive transfer hides", &OrvexDlg::m_archiveDownloadBusy, 0, true, false, true},
        {"package transfer hides", &OrvexDlg::m_packageDownloadBusy, 0, true, false, true},
        {"alternate transfer hides", &OrvexDlg::m_altPackageDownloadBusy, 0, true, false, true},
        {"archive check shows", &OrvexDlg::m_archiveVerifyBusy, 0, false, true, true},
        {"package check shows", &OrvexDlg::m_packageVerifyBusy, 5, false, true, true},
        {"alternate check shows", &OrvexDlg::m_altPackageVerifyBusy, 0, false, true, true},
        {"check after giving up stays hidden", &OrvexDlg::m_archiveVerifyBusy, 6, false, false, false},
        {"check after giving up stays shown", &OrvexDlg::m_archiveVerifyBusy, 6, true, true, true},
    };
    for (const auto& c : cases) {
        // A fresh view and controller for each row, so flags and timers from one row never carry
        // into the next.
        FakeView caseView;
        TestDlg caseDlg(caseView);
        caseView.Show(ctl::kBusyPicture, c.startShown);
        caseView.Show(ctl::kBusyText, c.startShown);
        if (c.startShown) {
            caseView.StartAnimation(ctl::kBusyPicture);
            caseView.StartTimer(kCheckTimer, 1000);
        }
        (caseDlg.*c.flag).store(true);
        // Six retries is past the restart limit. A check flag then leaves the indicator and timer
        // as they were, hidden or shown.
        caseDlg.m_retryCount = c.retries;
        caseDlg.OnCheckTimer();
        EXPECT_EQ(caseView.Visible(ctl::kBusyPicture), c.shown) << c.label;
        EXPECT_EQ(caseView.Visible(ctl::kBusyText), c.shown) << c.label;
        EXPECT_EQ(caseView.Animating(ctl::kBusyPicture), c.shown) << c.label;
        EXPECT_EQ(caseView.TimerRunning(kCheckTimer), c.timer) << c.label;
    }
    // With no busy flag set, a tick makes no view call at all.
    FakeView idleView;
    TestDlg idle(idleView);
    idle.OnCheckTimer();
    EXPECT_TRUE(idleView.Calls().empty());
}

// Minimise disables control 1006, minimises, and re-enables it. Then the agreement request reaches
// the window.
TEST_F(Controller, MinimiseAndAgreementReachTheWindow) {
    const std::size_t mark = view.CallCount();
    dlg.OnMinimize();
    dlg.OnShowAgreement();
    EXPECT_EQ(view.CallsSince(mark),
              std::vector<std::string>({"Enable 1006 0", "Minimize", "Enable 1006 1", "Agreement"}));
}

}  // namespace
}  // namespace orvex
