// The progress display: texts, figures, bars and milestones from the engine's job records and the
// extraction's progress blocks, and the queue that carries both to the handling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/drives.h"
#include "tests/support/temp_dir.h"
#include "tests/workflow/fake_view.h"
#include "workflow/orvex_dlg.h"
#include "workflow/progress_display.h"
#include "workflow/progress_queue.h"

namespace orvex {
namespace {

constexpr double kMiB = 1048576.0;

TEST(ProgressTexts, SpeedTimeAndPercentFigures) {
    const struct {
        double speed;
        const char* text;
    } speeds[] = {
        {1536, "速度: 1.5 MB/S"},        {512.25, "速度: 512.25 KB/S"}, {1024, "速度: 1.0 MB/S"},
        {1023.99, "速度: 1023.99 KB/S"}, {0, "速度: 0.00 KB/S"},
    };
    for (const auto& c : speeds) {
        EXPECT_EQ(SpeedText(c.speed), c.text) << c.speed;
    }
    const struct {
        std::uint64_t seconds;
        const char* text;
    } times[] = {
        {125, "预计时间: 00:02:05"},
        {120, "--:--:--"},
        {3600, "--:--:--"},
        {0, "--:--:--"},
        {1859, "预计时间: 00:30:59"},
        {1861, "--:--:--"},
        {59, "预计时间: 00:00:59"},
        {(1ull << 32) + 125, "--:--:--"},  // not 125 s: the figure is not cut to 32 bits
    };
    for (const auto& c : times) {
        EXPECT_EQ(TimeLeftText(c.seconds), c.text) << c.seconds;
    }
    EXPECT_EQ(AmountText(12.34, 100), "下载量: 12.3MB/100.0MB");
    const struct {
        double done, total;
        int percent;
    } downloads[] = {{0, 0, 0},        {5, 0, 0},          {99.9, 100, 99},
                     {50, 100, 50},    {1, 3, 33},         {150, 100, 100},  // more than listed is all of it
                     {1536, 6144, 25}, {6143.99, 6144, 99}};
    for (const auto& c : downloads) {
        EXPECT_EQ(DownloadPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
    }
    const struct {
        std::uint64_t total, completed;
        int percent;
    } extractions[] = {
        {0, 0, 0},                                  // nothing known yet
        {4u << 20, 1u << 20, 25},                   // whole MiB
        {(4u << 20) + 1000, (1u << 20) + 999, 25},  // parts of a MiB do not count
        {1000, 500, 50},                            // under 1 MiB: bytes
        {1000, 1000, 100},
        {100u << 20, 53u << 20, 53},  // a float quotient made this 52
        {100u << 20, 59u << 20, 59},
        {6ull << 30, 1536ull << 20, 25},               // above 4 GiB
        {(5ull << 30) + 4095, (4ull << 30) + 1, 80},   // parts of a MiB still do not count
        {64ull << 30, 64ull << 30, 100},               //
        {64ull << 30, (64ull << 30) - (1 << 20), 99},  // one MiB short of 64 GiB
        {1000, ~0ull, 200},                            // a count far beyond the total: outside the bar
    };
    for (const auto& c : extractions) {
        EXPECT_EQ(ExtractPercent(c.total, c.completed), c.percent) << c.completed << "/" << c.total;
    }
}

NN_CurlJob Job(int kind, double current, double speed) {
    NN_CurlJob job{};
    job.kind = kind;
    job.current = static_cast<long long>(current);
    job.speed = speed;
    return job;
}

class Display : public ::testing::Test {
protected:
    void SetUp() override {
        dlg.m_totalMb = 100;
        SetFreeSpaceQuery([](const std::string&) { return std::optional<std::uint64_t>(1ull << 40); });
    }
    void TearDown() override { SetFreeSpaceQuery({}); }
    int Downloaded() const {
        const auto codes = events.Codes();
        return static_cast<int>(std::count(codes.begin(), codes.end(), kEventDownloaded));
    }

    test::FakeView view;
    test::RecordingReporter events;
    OrvexDlg dlg{view, &events};
};

TEST_F(Display, FiguresLabelsAndTheTimeLeftFollowTheReports) {
    dlg.OnEngineProgress(nullptr, 999);
    NN_CurlJob ignored = Job(2, 50 * kMiB, 100);
    dlg.OnEngineProgress(&ignored, 0);  // a final report
    EXPECT_EQ(view.CallCount(), 0u);

    // 37.5 MiB of 100 at 1 KB/ms twice: the average is 512, so 62.5 MiB need 125 s.
    const NN_CurlJob job = Job(2, 37.5 * kMiB, 1024);
    dlg.OnEngineProgress(&job, 999);
    EXPECT_EQ(view.Text(ctl::kSpeedLabel), "速度: 1.0 MB/S");
    EXPECT_EQ(view.Text(ctl::kTimeLeftLabel), "--:--:--");  // no average yet
    dlg.OnEngineProgress(&job, 999);
    EXPECT_EQ(view.Text(ctl::kTimeLeftLabel), "预计时间: 00:02:05");
    EXPECT_EQ(view.Text(ctl::kAmountLabel), "下载量: 37.5MB/100.0MB");
    EXPECT_EQ(view.Text(ctl::kStatusLabel), "下载中...");
    EXPECT_EQ(dlg.m_percent.load(), 37);
    EXPECT_EQ(view.Bar(ctl::kMainBar), 37);

    // A speed older than 5 s no longer counts; a total of 0 leaves the speed text as it was.
    {
        std::lock_guard guard(dlg.m_displayLock);
        dlg.m_kindTick[1] -= 5001;
    }
    const NN_CurlJob still = Job(3, 0, 0);
    dlg.OnEngineProgress(&still, 999);
    EXPECT_EQ(dlg.m_totalSpeed, 0);
    EXPECT_EQ(view.Text(ctl::kSpeedLabel), "速度: 1.0 MB/S");
    // The archive's speed counts only while its transfer runs.
    const NN_CurlJob archive = Job(1, 0, 700);
    dlg.OnEngineProgress(&archive, 999);
    EXPECT_EQ(dlg.m_totalSpeed, 0);
    dlg.m_archiveDownloadBusy = true;
    dlg.OnEngineProgress(&archive, 999);
    EXPECT_EQ(view.Text(ctl::kSpeedLabel), "速度: 700.00 KB/S");
}

TEST_F(Display, CreditsCountBeforeTheFirstReport) {
    dlg.m_archiveDoneBytes = 40 * kMiB;  // 40 % already on disk and verified
    const NN_CurlJob refresh = Job(6, 0, 0);
    dlg.ShowDownloadProgress(refresh);
    EXPECT_EQ(dlg.m_percent.load(), 40);
    const NN_CurlJob more = Job(1, 45 * kMiB, 10);
    dlg.ShowDownloadProgress(more);
    EXPECT_EQ(dlg.m_percent.load(), 45);
}

TEST_F(Display, BarNeverDropsBelowThePausedPosition) {
    dlg.m_savedPercent = 40;
    for (double mb : {10.0, 39.0, 41.0}) {
        const NN_CurlJob job = Job(2, mb * kMiB, 1);
        dlg.OnEngineProgress(&job, 999);
        EXPECT_EQ(view.Bar(ctl::kMainBar), std::max(40, static_cast<int>(mb))) << mb;
    }
}

TEST_F(Display, EachMilestoneOnceAnd99ShowsComplete) {
    const struct {
        double mb;
        int milestones;  // "Downloaded" events so far
    } steps[] = {{0.5, 0}, {1, 1}, {7, 2}, {29, 3}, {30, 4}, {75, 5}, {50, 5}, {99, 5}, {100, 5}, {1, 5}};
    for (const auto& step : steps) {
        const NN_CurlJob job = Job(3, step.mb * kMiB, 1);
        dlg.OnEngineProgress(&job, 999);
        EXPECT_EQ(Downloaded(), step.milestones) << step.mb;
    }
    const NN_CurlJob almost = Job(3, 99 * kMiB, 1);
    dlg.OnEngineProgress(&almost, 999);
    EXPECT_EQ(dlg.m_percent.load(), 100);
    EXPECT_EQ(view.Text(ctl::kStatusLabel), "下载完成");
    EXPECT_FALSE(view.Visible(ctl::kTimeLeftLabel));
    // The 100 % milestone is the end of every download, not a figure rounded up.
    EXPECT_EQ(Downloaded(), 5);
    dlg.m_archiveReady = dlg.m_packagesReady = dlg.m_altPackagesReady = true;
    dlg.RefreshProgress();
    EXPECT_EQ(Downloaded(), 6);
    EXPECT_EQ(view.Text(ctl::kSpeedLabel), "速度: 0.00 KB/S");
}

// A report still queued when the workflow stopped arrives after the stop's status: it never hides
// why the installation stopped (a pause with the transfer at 99 %, or with every file in, as when
// the install folder is in the way of the extraction); once the installation has finished, it says
// the download is complete.
TEST_F(Display, LateReportsKeepTheStopsStatus) {
    const struct {
        WorkflowState state;
        double mb;
        bool complete;  // the archive verified and every package in
        const char* status;
    } rows[] = {
        {WorkflowState::Paused, 50, false, "stopped"},
        {WorkflowState::Paused, 99.5, false, "stopped"},
        {WorkflowState::Paused, 100, true, "stopped"},
        {WorkflowState::Finished, 100, true, "下载完成"},
        {WorkflowState::Downloading, 99.5, false, "下载完成"},
        {WorkflowState::Downloading, 50, false, "下载中..."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.mb) + (row.complete ? " complete" : ""));
        dlg.m_phaseState = row.state;
        dlg.m_archiveReady = dlg.m_packagesReady = dlg.m_altPackagesReady = row.complete;
        view.SetText(ctl::kStatusLabel, "stopped");
        const NN_CurlJob late = Job(2, row.mb * kMiB, 1);
        dlg.OnEngineProgress(&late, 999);
        EXPECT_EQ(view.Text(ctl::kStatusLabel), row.status);
    }
}

// A release of the size real games have: the list gives a 6 GiB archive, whose transfer reports at
// 20 MB/S as it passes each step. Every figure counts the bytes in 64 bits: the amount in MiB to the
// decimal, the percentage and bar, the time left while it is under half an hour, and each
// "Downloaded" milestone at its percentage with that percentage in its record.
TEST(LargeRelease, FiguresAndMilestonesFollowTheBytesOfA6GiBArchive) {
    constexpr std::uint64_t kArchive = 6442450944;  // 6 GiB
    test::TempDir folder;
    ASSERT_TRUE(test::WriteFile(folder / "checkdownloadlist.dat",
                                "aldmoor.7z [a] [" + std::to_string(kArchive) + "] [0badc0de] [1]\r\n"));
    test::FakeView view;
    test::RecordingReporter events;
    OrvexDlg dlg{view, &events};
    dlg.ParseList(folder.path());
    dlg.ClassifyEntries();
    ASSERT_EQ(static_cast<double>(dlg.ExpectedSize("aldmoor.7z")), static_cast<double>(kArchive));
    dlg.m_archiveDownloadBusy = true;

    // Each step's bytes are the first whole byte at or past its share.
    const struct {
        int share;
        std::uint64_t bytes;
        const char* amount;
        int percent;  // shown, and the bar's
        const char* status;
        const char* timeLeft;
        std::vector<std::string> milestones;  // "Downloaded" of each Downloaded record so far
    } steps[] = {
        {0, 0, "下载量: 0.0MB/6144.0MB", 0, "下载中...", "--:--:--", {}},  // no average speed yet
        {10,
         644245095,
         "下载量: 614.4MB/6144.0MB",
         10,
         "下载中...",
         "预计时间: 00:09:12",
         {"10%", "10%", "10%"}},
        {25,
         1610612736,
         "下载量: 1536.0MB/6144.0MB",
         25,
         "下载中...",
         "预计时间: 00:05:07",
         {"10%", "10%", "10%"}},
        {34,
         2190433321,
         "下载量: 2089.0MB/6144.0MB",
         34,
         "下载中...",
         "预计时间: 00:03:51",
         {"10%", "10%", "10%", "34%"}},
        {50,
         3221225472,
         "下载量: 3072.0MB/6144.0MB",
         50,
         "下载中...",
         "预计时间: 00:02:43",
         {"10%", "10%", "10%", "34%"}},
        {70,
         4509715661,
         "下载量: 4300.8MB/6144.0MB",
         70,
         "下载中...",
         "预计时间: 00:01:35",
         {"10%", "10%", "10%", "34%", "70%"}},
        // 99 % shows as the whole, as for every size; the last milestone waits for the end.
        {99,
         6378026435,
         "下载量: 6082.6MB/6144.0MB",
         100,
         "下载完成",
         "预计时间: 00:00:03",
         {"10%", "10%", "10%", "34%", "70%"}},
        {100,
         kArchive,
         "下载量: 6144.0MB/6144.0MB",
         100,
         "下载完成",
         "--:--:--",
         {"10%", "10%", "10%", "34%", "70%", "100%"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.share) + " %");
        if (step.share == 100) {
            // Verified and every package in place: the end of the download.
            dlg.m_archiveDownloadBusy = false;
            dlg.m_archiveReady = dlg.m_packagesReady = dlg.m_altPackagesReady = true;
        }
        dlg.ShowDownloadProgress(Job(1, static_cast<double>(step.bytes), 20480));
        EXPECT_EQ(view.Text(ctl::kAmountLabel), step.amount);
        EXPECT_EQ(dlg.m_percent.load(), step.percent);
        EXPECT_EQ(view.Bar(ctl::kMainBar).value_or(0), step.percent);
        EXPECT_EQ(view.Text(ctl::kStatusLabel), step.status);
        EXPECT_EQ(view.Text(ctl::kTimeLeftLabel), step.timeLeft);
        EXPECT_EQ(view.Visible(ctl::kTimeLeftLabel), step.percent < 100);
        std::vector<std::string> milestones;
        for (const auto& event : events.Events()) {
            if (event.code == kEventDownloaded) {
                milestones.push_back(event.record.at("Downloaded"));
            }
        }
        EXPECT_EQ(milestones, step.milestones);
    }
}

// The extraction of more than 4 GiB: the bar and the "Decompress" milestones, with the bar's figure
// in their records.
TEST(LargeRelease, ExtractionBarAndMilestonesAbove4GiB) {
    test::FakeView view;
    test::RecordingReporter events;
    OrvexDlg dlg{view, &events};
    constexpr std::uint64_t kTotal = (6ull << 30) + 12345;  // 6144 whole MiB
    const struct {
        std::uint64_t completed;
        int bar;
        std::vector<std::string> milestones;  // "SoulExtracted" of each Decompress record so far
    } steps[] = {
        {307ull << 20, 4, {}},  // 4.997 %
        {308ull << 20, 5, {"5%"}},
        {(4ull << 30) + 1, 66, {"5%", "66%"}},
        {(6ull << 30) - 1, 99, {"5%", "66%"}},
        {kTotal, 100, {"5%", "66%", "100%"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.completed);
        const ProgressBlock block{kTotal, step.completed};
        EXPECT_EQ(dlg.OnExtractProgress(&block, 5665), 1);
        EXPECT_EQ(view.Bar(ctl::kExtractBar).value_or(-1), step.bar);
        std::vector<std::string> milestones;
        for (const auto& event : events.Events()) {
            if (event.code == kEventDecompress) {
                milestones.push_back(event.record.at("SoulExtracted"));
            }
        }
        EXPECT_EQ(milestones, step.milestones);
    }
}

TEST_F(Display, NegativeSpeedShowsANetworkError) {
    const NN_CurlJob job = Job(2, 10 * kMiB, -5);
    dlg.OnEngineProgress(&job, 999);
    EXPECT_EQ(view.Text(ctl::kSpeedLabel), "速度: 0.00 KB/S");
    EXPECT_EQ(view.Text(ctl::kStatusLabel), "网络错误");
}

TEST_F(Display, ExtractionBarAndItsMilestones) {
    const struct {
        ProgressBlock block;
        int tag;
        int bar;
        int decompressEvents;
    } steps[] = {
        {{100u << 20, 4u << 20}, 5665, 4, 0},   {{100u << 20, 6u << 20}, 1, 4, 0},
        {{100u << 20, 6u << 20}, 5665, 6, 1},   {{100u << 20, 50u << 20}, 5665, 50, 2},
        {{100u << 20, 40u << 20}, 5665, 40, 2}, {{100u << 20, 100u << 20}, 5665, 100, 3},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(dlg.OnExtractProgress(&step.block, step.tag), 1);
        EXPECT_EQ(view.Bar(ctl::kExtractBar), step.bar);
        const auto codes = events.Codes();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), kEventDecompress), step.decompressEvents);
    }
}

// A view whose message box lets further progress reports in while it is open, as a modal loop does.
class ReentrantView final : public WorkflowView {
public:
    void Show(int c, bool v) override { fake.Show(c, v); }
    void Enable(int c, bool e) override { fake.Enable(c, e); }
    void SetText(int c, const std::string& t) override { fake.SetText(c, t); }
    void SetCheck(int c, bool v) override { fake.SetCheck(c, v); }
    void SetBarPos(int c, int p) override { fake.SetBarPos(c, p); }
    void SetBarStyle(int c, int s) override { fake.SetBarStyle(c, s); }
    void StartAnimation(int c) override { fake.StartAnimation(c); }
    void StopAnimation(int c) override { fake.StopAnimation(c); }
    void StartTimer(int t, unsigned p) override { fake.StartTimer(t, p); }
    void StopTimer(int t) override { fake.StopTimer(t); }
    void Minimize() override {}
    void ShowAgreement() override {}
    void HideWindows() override {}
    bool AskYesNo(const std::string&, const std::string&) override { return false; }
    void ShowMessage(const std::string& text, const std::string& caption) override {
        ++boxes;
        lastText = text + "|" + caption;
        if (whileOpen) {
            whileOpen();
        }
    }
    std::optional<std::string> ChooseFolder(const std::string&, const std::string&) override { return {}; }
    std::string ReadText(int c) override { return fake.ReadText(c); }

    test::FakeView fake;
    int boxes = 0;
    std::string lastText;
    std::function<void()> whileOpen;
};

// What is left to fetch does not fit: the download stops (paused, Continue shown) with one warning,
// however many reports arrive meanwhile or after, until the user starts again.
TEST(DiskSpaceWarning, OneWarningAndPausedUntilTheUserStartsAgain) {
    ReentrantView view;
    test::RecordingReporter events;
    OrvexDlg dlg{view, &events};
    dlg.m_phaseState = WorkflowState::Downloading;
    dlg.m_totalMb = 40 * 1024;  // 40 GiB to fetch, 1 GiB free
    SetFreeSpaceQuery([](const std::string&) { return std::optional<std::uint64_t>(1ull << 30); });
    const NN_CurlJob job = Job(2, 1 * kMiB, 1);
    view.whileOpen = [&] {
        for (int i = 0; i < 3; ++i) {
            dlg.OnEngineProgress(&job, 999);
        }
    };
    dlg.OnEngineProgress(&job, 999);
    EXPECT_EQ(view.boxes, 1);
    EXPECT_EQ(view.lastText,
              "请您预留15G存储空间用以安装《Aldmoor》。\r\n该磁盘存储空间不足，\r\n请选择其他磁盘.|提示");
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
    EXPECT_TRUE(view.fake.Visible(ctl::kContinue));
    EXPECT_FALSE(view.fake.Visible(ctl::kPause));
    EXPECT_EQ(view.fake.Text(ctl::kStatusLabel), "磁盘空间不足");
    EXPECT_EQ(dlg.m_lastError.load(), kDiskFullError);
    // Closed: later reports (still queued when the transfers stopped) warn no more.
    view.whileOpen = nullptr;
    dlg.OnEngineProgress(&job, 999);
    EXPECT_EQ(view.boxes, 1);
    dlg.WaitForWorkers();
    SetFreeSpaceQuery({});
    // One error 28 for the statistics, then the pause.
    const auto recorded = events.Events();
    ASSERT_GE(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].code, kEventError);
    EXPECT_EQ(recorded[0].record.at("ErrorType"), "28");
    EXPECT_EQ(recorded[1].code, kEventPause);
    EXPECT_EQ(
        std::count_if(recorded.begin(), recorded.end(), [](const auto& e) { return e.code == kEventError; }),
        1);
}

TEST(ProgressQueueDelivery, CopiesOutliveTheSenderAndArriveInOrder) {
    test::FakeView view;
    OrvexDlg dlg{view};
    dlg.m_totalMb = 100;
    ProgressQueue queue;
    const NN_NotifyTarget& target = queue.Target();
    {
        NN_CurlJob job = Job(2, 30 * kMiB, 1);
        target.post(target.context, WM_ENGINE_PROGRESS, &job, sizeof job, 999);
        std::memset(&job, 0x7f, sizeof job);  // the sender's record is gone
        job = Job(2, 20 * kMiB, 1);
        target.post(target.context, WM_ENGINE_PROGRESS, &job, sizeof job, 999);
        ProgressBlock block{10u << 20, 5u << 20};
        target.post(target.context, WM_EXTRACT_PROGRESS, &block, sizeof block, 5665);
        block = {};
        const char shortRecord[3] = {1, 2, 3};
        target.post(target.context, WM_ENGINE_PROGRESS, shortRecord, sizeof shortRecord, 999);
    }
    EXPECT_EQ(queue.DeliverFor(dlg, 0), 4u);
    EXPECT_EQ(dlg.m_percent.load(), 20);  // the later report wins
    EXPECT_EQ(view.Bar(ctl::kExtractBar), 50);

    // A sender in send mode returns once the loop has handled its record.
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        const NN_CurlJob job = Job(3, 10 * kMiB, 1);
        target.send(target.context, WM_ENGINE_PROGRESS, &job, sizeof job, 999);
        returned = true;
    });
    for (int i = 0; i < 100 && queue.DeliverFor(dlg, 50) == 0; ++i) {
    }
    sender.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(dlg.m_percent.load(), 30);
}

}  // namespace
}  // namespace orvex
