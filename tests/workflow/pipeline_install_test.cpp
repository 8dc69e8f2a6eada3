// The whole installation without a window (the fixture: pipeline_fixture.h).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "down/include/nn_follow.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/keystore.h"
#include "tests/support/nginx.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/workflow/extract_fixtures.h"
#include "tests/workflow/fake_view.h"
#include "tests/workflow/pipeline_fixture.h"
#include "tools/release-gen/release_gen.h"
#include "workflow/extract_progress.h"
#include "workflow/file_hash.h"
#include "workflow/orvex_dlg.h"
#include "workflow/progress_display.h"
#include "workflow/progress_queue.h"
#include "workflow/status_file.h"

namespace orvex {
namespace {

TEST_F(Pipeline, CleanInstallPlacesEveryFileAndRecordsTheStepsInOrder) {
    UseHosts(SmallRelease());
    dlg.OnInstall();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    Drain();

    ExpectGameInstalled(SmallRelease());
    EXPECT_TRUE(fs::exists(desktop() + "/Aldmoor.desktop"));
    EXPECT_EQ(keystore::GetString("SOFTWARE\\Brevant", "Aldmoor").value_or(""), installDir);
    EXPECT_TRUE(view.Visible(ctl::kPlay));
    EXPECT_EQ(dlg.m_retryCount.load(), 0);
    EXPECT_EQ(view.Bar(ctl::kMainBar), 100);
    EXPECT_EQ(view.Bar(ctl::kExtractBar), 100);

    // Install first, Md5Check and Ready2Play last; between them only download and extraction
    // milestones, each once, the extraction's with a fresh record of its percentage.
    const auto recorded = events.Events();
    ASSERT_GE(recorded.size(), 3u);
    EXPECT_EQ(recorded.front().code, kEventInstall);
    EXPECT_EQ(recorded[recorded.size() - 2].code, kEventMd5Check);
    EXPECT_EQ(recorded.back().code, kEventReady2Play);
    std::vector<std::string> extracted;
    int downloaded = 0;
    for (std::size_t i = 1; i + 2 < recorded.size(); ++i) {
        const int code = recorded[i].code;
        EXPECT_TRUE(code == kEventDownloaded || code == kEventDecompress) << code;
        downloaded += code == kEventDownloaded;
        if (code == kEventDecompress) {
            extracted.push_back(recorded[i].record.at("SoulExtracted"));
        }
    }
    EXPECT_LE(downloaded, 6);
    ASSERT_FALSE(extracted.empty());
    EXPECT_EQ(extracted.back(), "100%");
    EXPECT_TRUE(ErrorTypes().empty());
}

TEST_F(Pipeline, FirstHostDownSwitchesToTheSecondHostOnce) {
    UseHosts(SmallRelease());
    // Its HTTPS port refuses connections; "version.dat" still comes from its plain HTTP server.
    first.nginx =
        std::make_unique<test::Nginx>(std::vector<NginxServer>{NginxServer::Http(first.root.path())});
    ASSERT_TRUE(first.nginx->ok());
    dlg.m_config.m_domainUrlHttp = first.nginx->Url(0, "");
    dlg.OnInstall();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();

    EXPECT_EQ(ErrorTypes(), (std::vector<std::string>{"11", "23"}));
    EXPECT_EQ(dlg.m_retryCount.load(), 1);
    EXPECT_EQ(second.Gets("aldmoor.7z").size(), 1u);
    ExpectGameInstalled(SmallRelease());
}

TEST_F(Pipeline, CorruptDataPackageGivesUpAfterFiveRestartsAndContinueStartsAfresh) {
    UseHosts(SmallRelease());
    const std::string good = test::ReadFile(first.root / "2/data.pkd");
    std::string bad = good;
    bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x5a);
    ASSERT_TRUE(test::WriteFile(first.root / "2/data.pkd", bad));
    ASSERT_TRUE(test::WriteFile(second.root / "2/data.pkd", bad));

    dlg.OnInstall();
    ASSERT_TRUE(WaitGaveUp()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    std::vector<std::string> pairs;
    for (int i = 0; i < 6; ++i) {
        pairs.insert(pairs.end(), {"22", "32"});
    }
    EXPECT_EQ(ErrorTypes(), pairs);
    EXPECT_EQ(view.Text(ctl::kStatusLabel), "网络错误");
    EXPECT_TRUE(view.Visible(ctl::kContinue));
    EXPECT_FALSE(fs::exists(installDir + "data.pkd"));
    EXPECT_EQ(FileHash(installDir + "glim.pkd"), dlg.ExpectedHash("glim.pkd"));
    EXPECT_GT(dlg.m_glimDoneBytes.load(), 0.0);  // kept, and credited by the restarts' checks
    EXPECT_EQ(dlg.m_dataDoneBytes.load(), 0.0);
    EXPECT_GE(first.Gets("data.pkd").size(), 6u);

    // The host is mended; Continue resets the count and completes.
    ASSERT_TRUE(test::WriteFile(first.root / "2/data.pkd", good));
    dlg.OnContinue();
    EXPECT_EQ(dlg.m_retryCount.load(), 0);
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    EXPECT_EQ(ErrorTypes().size(), 12u);
    ExpectGameInstalled(SmallRelease());
}

TEST_F(Pipeline, PauseDuringTheArchiveEndsSilentlyAndContinueResumesWithARange) {
    ASSERT_TRUE(LargeRelease().ok) << LargeRelease().error;
    UseHosts(LargeRelease(), "400k");
    dlg.OnInstall();
    const std::string partial = installDir + "tmp_download/aldmoor.7z.bv!";
    ASSERT_TRUE(WaitUntil([&] { return FileExists(partial) && FileSize32(partial) > 200'000; }, 20000));
    dlg.OnPause();
    ASSERT_TRUE(WaitUntil([&] { return !dlg.m_archiveDownloadBusy.load(); }, 10000));
    dlg.WaitForWorkers();
    EXPECT_TRUE(ErrorTypes().empty());
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
    EXPECT_FALSE(dlg.m_packageDownloadBusy.load());
    const auto kept = FileSize32(partial);
    ASSERT_GT(kept, 0u);

    dlg.OnContinue();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    EXPECT_TRUE(ErrorTypes().empty());
    const auto gets = first.Gets("aldmoor.7z");
    ASSERT_GE(gets.size(), 2u);
    EXPECT_EQ(gets.front().range, "");
    EXPECT_EQ(gets.back().status, 206);
    EXPECT_EQ(gets.back().range.rfind("bytes=", 0), 0u) << gets.back().range;
    EXPECT_GE(std::stoll(gets.back().range.substr(6)), static_cast<long long>(kept) / 2);
    ExpectGameInstalled(LargeRelease());
}

// A worker that counts how many archive workers run at once.
class CountingDlg : public OrvexDlg {
public:
    using OrvexDlg::OrvexDlg;
    ~CountingDlg() override { WaitForWorkers(); }
    void ArchiveWorker(std::shared_ptr<DownloadJob> job) override {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++runs;
        firstJob.compare_exchange_strong(noJob, job.get());
        if (job.get() == firstJob.load()) {
            firstJobWatch = job;  // written by the first start's worker only
        }
        OrvexDlg::ArchiveWorker(std::move(job));
        --running;
    }
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> runs{0};
    DownloadJob* noJob = nullptr;
    std::atomic<DownloadJob*> firstJob{nullptr};
    std::weak_ptr<DownloadJob> firstJobWatch;
};

// A restart straight after a pause finds the old worker still in its transfer: the old worker
// ends as stopped, and the restart must still leave one worker that completes the installation.
TEST(PipelineRestart, RestartBeforeThePauseHasStoppedTheWorkerStillCompletes) {
    ASSERT_TRUE(test::GetTestCa().ok);
    ASSERT_TRUE(LargeRelease().ok) << LargeRelease().error;
    test::TempDir home;
    SetFreeSpaceQuery([](const std::string&) { return std::optional<std::uint64_t>(100 * kGiB); });
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1), 0);
    ASSERT_TRUE(MakeDirectories(home / "config"));
    test::ScopedTestCaTrust trust;
    Host host;
    host.Serve(LargeRelease());
    ASSERT_TRUE(host.Start("400k"));
    ProgressQueue queue;
    test::FakeView view;
    test::RecordingReporter events;
    {
        CountingDlg dlg{view, &events};
        dlg.m_config.m_domainUrlHttp = dlg.m_config.m_sourceIpHttp = host.nginx->Url(0, "");
        dlg.m_config.m_domainUrl = dlg.m_config.m_sourceIp = host.nginx->Url(1, "");
        dlg.SetEngineNotify(&queue.Target());
        view.SetText(ctl::kFolderBox, home / "Aldmoor/");
        dlg.OnInstall();
        ASSERT_TRUE(WaitUntil([&] { return dlg.m_archiveDownloadBusy.load(); }, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::thread([&] {
            dlg.OnPause();
            dlg.StartDownload(false, false);  // as a failed worker restarts
        }).join();
        EXPECT_TRUE(WaitUntil([&] { return dlg.m_phaseState.load() == WorkflowState::Finished; }, 60000));
        dlg.WaitForWorkers();
        EXPECT_EQ(dlg.most.load(), 1);
        // The queued start runs after the stopped worker, unless that worker's retry of its stopped
        // transfer has completed the installation first: a start queued past the end is dropped.
        EXPECT_LE(dlg.runs.load(), 2);
        EXPECT_TRUE(dlg.m_archiveExtracted.load());
        // The job goes with the last worker that held it (the archive worker and its package workers).
        EXPECT_TRUE(dlg.firstJobWatch.expired());
    }
    SetFreeSpaceQuery({});
    SetStatusFilePath("");
}

// However late the window takes its messages, the extraction's milestones are reported before the
// installation's end, and nothing but Play after Ready2Play: the archive worker lets its last progress
// messages arrive before it finishes, and a report that still comes after the end raises no event.
TEST_F(Pipeline, ExtractionMilestonesComeBeforeReady2PlayWhenTheWindowIsSlow) {
    UseHosts(SmallRelease());
    // The packages are in place already, so that the extraction is what completes the installation.
    ASSERT_TRUE(MakeDirectories(installDir));
    for (const char* package : {"glim.pkd", "data.pkd", "glim_1.pkd", "data_1.pkd"}) {
        fs::copy_file(first.root / (std::string("2/") + package), installDir + package);
    }
    Drain();  // the fixture's loop goes; a slow window takes its place
    loop = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            queue.DeliverFor(dlg, 0);
        }
    });
    dlg.OnInstall();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    Drain();  // what is still queued arrives, as it would in a window that lives on
    const auto codes = events.Codes();
    const auto ready = std::find(codes.begin(), codes.end(), kEventReady2Play);
    ASSERT_NE(ready, codes.end());
    EXPECT_EQ(std::vector<int>(ready + 1, codes.end()), std::vector<int>{}) << "reported after Ready2Play";
    EXPECT_EQ(Count(kEventDecompress), 3);
    ExpectGameInstalled(SmallRelease());
}

// Damages the packed data but gives the list the damaged file's hash: it passes the check and fails
// in the extraction.
bool DamageArchiveOnTheHosts(const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        const std::string archive = root + "/1/aldmoor.7z";
        std::string bytes = test::ReadFile(archive);
        if (bytes.size() <= 200) {
            return false;
        }
        bytes[100] = static_cast<char>(bytes[100] ^ 0xff);
        if (!test::WriteFile(archive, bytes)) {
            return false;
        }
        std::string list;
        for (auto line : SmallRelease().lines) {
            if (line.name == "aldmoor.7z") {
                line.hash = FileHash(archive);
            }
            list += release::FormatListLine(line);
        }
        if (!test::WriteFile(root + "/1000/checkdownloadlist.dat", list)) {
            return false;
        }
    }
    return true;
}

// The install folder in the way of the extraction: the verified archive is kept, the status line
// and a message name the place and what is wrong with it, "41" is recorded once, and the pipeline
// pauses without an automatic restart; once the folder is put right, Continue unpacks the same
// archive without fetching it again. Only a damaged archive is fetched again.
struct ExtractObstacleRow {
    const char* name;
    std::function<bool(const std::string& data, const std::string& elsewhere)> plant;
    std::function<bool(const std::string& data)> clear;
    const char* reason;  // what the status line says of "<install folder>data"; null: damaged data
    bool archiveKept;
};

class ExtractObstacles : public Pipeline, public ::testing::WithParamInterface<ExtractObstacleRow> {};

TEST_P(ExtractObstacles, ArchiveKeptAndTheFolderNamedOnlyDamagedDataIsFetchedAgain) {
    const ExtractObstacleRow& row = GetParam();
    if (row.reason != nullptr && std::string(row.name) == "read-only" && ::geteuid() == 0) {
        GTEST_SKIP() << "root writes into a read-only folder; scripts/ordinary-user.sh runs this row as an "
                        "ordinary user";
    }
    UseHosts(SmallRelease());
    const std::string data = installDir + "data";
    test::TempDir elsewhere;
    ASSERT_TRUE(MakeDirectories(installDir));
    if (row.plant) {
        ASSERT_TRUE(row.plant(data, elsewhere.path()));
    } else {
        ASSERT_TRUE(DamageArchiveOnTheHosts({first.root.path(), second.root.path()}));
    }
    dlg.OnInstall();
    if (row.reason == nullptr) {
        ASSERT_TRUE(WaitGaveUp()) << ::testing::PrintToString(ErrorTypes());
        dlg.WaitForWorkers();
        EXPECT_EQ(ErrorTypes(), std::vector<std::string>(6, "41"));
        EXPECT_EQ(first.Gets("aldmoor.7z").size(), 6u);
        EXPECT_EQ(FileExists(installDir + "tmp_download/aldmoor.7z"), row.archiveKept);
        EXPECT_EQ(view.Text(ctl::kStatusLabel), "网络错误");
        return;
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            return dlg.m_extractObstacle.load() && dlg.m_phaseState.load() == WorkflowState::Paused &&
                   !Busy();
        },
        60000))
        << ::testing::PrintToString(ErrorTypes()) << view.Text(ctl::kStatusLabel);
    dlg.WaitForWorkers();
    const std::string where = data + " " + row.reason;
    EXPECT_EQ(FileExists(installDir + "tmp_download/aldmoor.7z"), row.archiveKept);
    EXPECT_EQ(view.Text(ctl::kStatusLabel), ExtractObstacleStatusText(where));
    const auto calls = view.Calls();
    EXPECT_EQ(
        std::count(calls.begin(), calls.end(), "Message " + ExtractObstacleWarningText(where) + "|提示"), 1);
    EXPECT_EQ(ErrorTypes(), std::vector<std::string>{"41"});
    EXPECT_EQ(dlg.m_retryCount.load(), 0);
    // The archive (below the pieces' threshold) comes in one request without a range; what the
    // planted entry made the installer ask first is the heal's look at the index, a few ranges.
    const auto wholeGets = [&] {
        std::size_t count = 0;
        for (const Host* host : {&first, &second}) {
            for (const auto& get : host->Gets("aldmoor.7z")) {
                count += get.range.empty() ? 1 : 0;
            }
        }
        return count;
    };
    EXPECT_EQ(wholeGets(), 1u);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));  // nothing went through a link

    ASSERT_TRUE(row.clear(data));
    dlg.OnContinue();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes()) << view.Text(ctl::kStatusLabel);
    dlg.WaitForWorkers();
    EXPECT_EQ(wholeGets(), 1u);
    ExpectGameInstalled(SmallRelease());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExtractObstacles,
    ::testing::Values(ExtractObstacleRow{"link",
                                         [](const std::string& data, const std::string& elsewhere) {
                                             return ::symlink(elsewhere.c_str(), data.c_str()) == 0;
                                         },
                                         [](const std::string& data) { return ::unlink(data.c_str()) == 0; },
                                         "是一个链接,不会跟随", true},
                      ExtractObstacleRow{
                          "read-only",
                          [](const std::string& data, const std::string&) {
                              return MakeDirectories(data) && ::chmod(data.c_str(), 0555) == 0;
                          },
                          [](const std::string& data) { return ::chmod(data.c_str(), 0755) == 0; },
                          "不可写入", true},
                      ExtractObstacleRow{"file-in-the-way",
                                         [](const std::string& data, const std::string&) {
                                             return test::WriteFile(data, "not a folder");
                                         },
                                         [](const std::string& data) { return ::unlink(data.c_str()) == 0; },
                                         "是一个文件,这里需要文件夹", true},
                      ExtractObstacleRow{"damaged-data", nullptr, nullptr, nullptr, false}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST_F(Pipeline, ArchiveItemLeavingTheFolderInstallsNothingOutsideIt) {
    UseHosts(SmallRelease());
    const std::string escaped = home / "Games/escaped.txt";
    for (Host* host : {&first, &second}) {
        const std::string archive = host->root / "1/aldmoor.7z";
        ASSERT_TRUE(test::Write7z(archive, {{"play.exe", "game"}, {"../escaped.txt", "outside"}}));
        std::string list;
        for (auto line : SmallRelease().lines) {
            if (line.name == "aldmoor.7z") {
                line.hash = FileHash(archive);
                line.size = FileSize32(archive);
            }
            list += release::FormatListLine(line);
        }
        ASSERT_TRUE(test::WriteFile(host->root / "1000/checkdownloadlist.dat", list));
    }
    dlg.OnInstall();
    ASSERT_TRUE(WaitGaveUp()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    EXPECT_FALSE(fs::exists(escaped));
    EXPECT_FALSE(fs::exists(home / "escaped.txt"));
    EXPECT_EQ(ErrorTypes().front(), "41");
    EXPECT_NE(dlg.m_phaseState.load(), WorkflowState::Finished);
}

TEST_F(Pipeline, SecondRunOverACompleteDownloadCreditsAndFetchesNothing) {
    UseHosts(SmallRelease());
    // What an earlier run left: the archive in the download folder, the packages in the install folder.
    ASSERT_TRUE(MakeDirectories(installDir + "tmp_download"));
    fs::copy_file(first.root / "1/aldmoor.7z", installDir + "tmp_download/aldmoor.7z");
    for (const char* package : {"glim.pkd", "data.pkd", "glim_1.pkd", "data_1.pkd"}) {
        fs::copy_file(first.root / (std::string("2/") + package), installDir + package);
    }
    dlg.OnInstall();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();

    EXPECT_EQ(dlg.m_archiveDoneBytes.load(), dlg.ExpectedSize("aldmoor.7z"));
    EXPECT_EQ(dlg.m_glimDoneBytes.load(), dlg.ExpectedSize("glim.pkd"));
    EXPECT_EQ(dlg.m_dataDoneBytes.load(), dlg.ExpectedSize("data.pkd"));
    for (const char* name : {"aldmoor.7z", "glim.pkd", "data.pkd", "glim_1.pkd", "data_1.pkd"}) {
        for (const auto& get : first.Gets(name)) {
            EXPECT_EQ(get.bytesSent, 0) << name << " " << get.status << " " << get.range;
        }
    }
    EXPECT_TRUE(ErrorTypes().empty());
    ExpectGameInstalled(SmallRelease());
}

// Where a pause lands. Each row pauses once at its step and checks that nothing moves while paused:
// no request to either host, no check, no extraction, no finishing; Continue then completes.
struct PauseRow {
    const char* step;
    // How the pause is placed: right after Install, at a view call (the line's prefix), or as
    // soon as a condition holds.
    enum class At { Install, ViewCall, Condition } at;
    const char* viewCall = "";
    std::function<bool(const OrvexDlg&, const std::string& installDir)> condition = {};
};

class PipelinePause : public Pipeline, public ::testing::WithParamInterface<PauseRow> {};

TEST_P(PipelinePause, NothingMovesWhilePausedAndContinueCompletes) {
    const PauseRow& row = GetParam();
    ASSERT_TRUE(PauseRelease().ok) << PauseRelease().error;
    UseHosts(PauseRelease(), "300k");
    std::atomic<bool> paused{false};
    if (row.at == PauseRow::At::ViewCall) {
        view.SetHook([&](const std::string& line) {
            if (line.rfind(row.viewCall, 0) == 0 && !paused.exchange(true)) {
                dlg.OnPause();
            }
        });
    }
    dlg.OnInstall();
    if (row.at == PauseRow::At::Install) {
        dlg.OnPause();
        paused.store(true);
    } else if (row.at == PauseRow::At::Condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!row.condition(dlg, installDir) && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(row.condition(dlg, installDir)) << "the step was never reached";
        dlg.OnPause();
        paused.store(true);
    }
    ASSERT_TRUE(WaitUntil([&] { return paused.load(); }, 60000)) << "the step was never reached";
    view.SetHook({});
    // What runs at the moment of the pause (a hash, an unpacking) may end; nothing starts after it.
    ASSERT_TRUE(WaitUntil([&] { return !Busy(); }, 60000));
    dlg.WaitForWorkers();
    // Progress the ended work posted is still being delivered (an unpacking's milestones).
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::size_t before = events.Events().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return events.Events().size() == before;
        },
        10000));
    // The hosts' logs are no measure here: a throttled host logs a stopped transfer only when it
    // next tries to send. What the installation writes is.
    const auto written = DiskSnapshot();
    const std::size_t reported = events.Events().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
    EXPECT_FALSE(Busy());
    EXPECT_EQ(DiskSnapshot(), written);
    EXPECT_EQ(events.Events().size(), reported);
    EXPECT_EQ(Count(kEventMd5Check), 0);
    EXPECT_TRUE(view.Visible(ctl::kContinue));
    EXPECT_FALSE(view.Visible(ctl::kPause));
    EXPECT_FALSE(view.Visible(ctl::kPlay));
    EXPECT_TRUE(ErrorTypes().empty()) << ::testing::PrintToString(ErrorTypes());

    dlg.OnContinue();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    Drain();
    ExpectGameInstalled(PauseRelease());
    EXPECT_EQ(Count(kEventMd5Check), 1);
    EXPECT_EQ(Count(kEventReady2Play), 1);
    EXPECT_TRUE(view.Visible(ctl::kPlay));
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, PipelinePause,
    ::testing::Values(PauseRow{"list fetch", PauseRow::At::Install},
                      // As the worker marks the transfer busy, before the engine call has registered
                      // its task: the one stop the pause sends finds none, and the task starts stopped.
                      PauseRow{"archive transfer start", PauseRow::At::Condition, "",
                               [](const OrvexDlg& dlg, const std::string&) {
                                   return dlg.m_archiveDownloadBusy.load();
                               }},
                      PauseRow{"archive transfer", PauseRow::At::Condition, "",
                               [](const OrvexDlg&, const std::string& dir) {
                                   const std::string partial = dir + "tmp_download/aldmoor.7z.bv!";
                                   return FileExists(partial) && FileSize32(partial) > 100'000;
                               }},
                      PauseRow{"verification", PauseRow::At::Condition, "",
                               [](const OrvexDlg& dlg, const std::string&) {
                                   return dlg.m_archiveVerifyBusy.load() || dlg.m_packageVerifyBusy.load();
                               }},
                      // The archive is verified and the extraction would start next.
                      PauseRow{"before extraction", PauseRow::At::ViewCall, "Style 1052 2"},
                      PauseRow{"extraction", PauseRow::At::ViewCall, "Bar 1052 "},
                      PauseRow{"package transfers", PauseRow::At::Condition, "",
                               [](const OrvexDlg& dlg, const std::string& dir) {
                                   const std::string partial = dir + "glim.pkd.bv!";
                                   return dlg.m_packageDownloadBusy.load() && FileExists(partial) &&
                                          FileSize32(partial) > 50'000;
                               }}),
    [](const ::testing::TestParamInfo<PauseRow>& info) {
        std::string name = info.param.step;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// The reports of an installation that takes a few seconds: in order, each with the release's
// figures, the last milestone at 100 % once everything is downloaded, the finishing steps once, and
// the records after the download folder's removal as full as those before.
TEST_F(Pipeline, CleanInstallReportsCarryTheReleaseFiguresOnce) {
    ASSERT_TRUE(PauseRelease().ok) << PauseRelease().error;
    UseHosts(PauseRelease(), "600k");
    dlg.OnInstall();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    Drain();
    ExpectGameInstalled(PauseRelease());

    const auto recorded = events.Events();
    ASSERT_GE(recorded.size(), 4u);
    EXPECT_EQ(recorded.front().code, kEventInstall);
    EXPECT_EQ(recorded.front().record.at("Time"), "00:00:00");
    std::vector<int> tail;
    for (std::size_t i = 1; i < recorded.size(); ++i) {
        const auto& event = recorded[i];
        SCOPED_TRACE(std::string(EventName(event.code)) + " #" + std::to_string(i));
        EXPECT_TRUE(event.code == kEventDownloaded || event.code == kEventDecompress ||
                    event.code == kEventMd5Check || event.code == kEventReady2Play);
        EXPECT_EQ(event.record.at("Version"), "1000");
        if (event.code != kEventDownloaded && event.code != kEventDecompress) {
            tail.push_back(event.code);
            EXPECT_NE(event.record.at("Time"), "00:00:00");
            EXPECT_EQ(event.record.at("Downloaded"), "100%");
            EXPECT_EQ(event.record.at("SoulExtracted"), "100%");
        }
    }
    EXPECT_EQ(tail, (std::vector<int>{kEventMd5Check, kEventReady2Play}));
    // The download milestones end with the one at 100 %, raised once all downloads were in.
    // It is taken seconds into the installation, so its time is past zero.
    const test::RecordedEvent* lastDownloaded = nullptr;
    for (const auto& event : recorded) {
        if (event.code == kEventDownloaded) {
            lastDownloaded = &event;
        }
    }
    ASSERT_NE(lastDownloaded, nullptr);
    EXPECT_EQ(lastDownloaded->record.at("Downloaded"), "100%");
    EXPECT_NE(lastDownloaded->record.at("Time"), "00:00:00");
    // The finished window: the finished texts, no speed, no time left.
    EXPECT_EQ(view.Text(ctl::kStatusLabel), "下载完成");
    EXPECT_EQ(view.Text(ctl::kSpeedLabel), "速度: 0.00 KB/S");
    EXPECT_FALSE(view.Visible(ctl::kTimeLeftLabel));
}

// A fast installation sends no progress report in transfer: its files' completion still counts.
TEST_F(Pipeline, FastInstallStillRaisesEveryDownloadMilestone) {
    UseHosts(SmallRelease());
    dlg.OnInstall();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    Drain();
    EXPECT_EQ(Count(kEventDownloaded), 6);
    EXPECT_EQ(view.Text(ctl::kStatusLabel), "下载完成");
    EXPECT_FALSE(view.Visible(ctl::kTimeLeftLabel));
}

// A start queued or raised after the end (a worker's late restart) does nothing: no transfer, no
// second round of finishing reports.
TEST_F(Pipeline, RestartsAfterTheEndDoNothing) {
    UseHosts(SmallRelease());
    dlg.OnInstall();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    const std::size_t gets = AllGets();
    bool started = true;
    std::thread([&] {
        dlg.OnPause();
        started = dlg.StartDownload(false, false);
    }).join();
    dlg.CheckAllDone();
    dlg.WaitForWorkers();
    EXPECT_FALSE(started);
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Finished);
    EXPECT_EQ(AllGets(), gets);
    EXPECT_EQ(Count(kEventMd5Check), 1);
    EXPECT_EQ(Count(kEventReady2Play), 1);
    EXPECT_EQ(Count(kEventPause), 0);
    EXPECT_TRUE(view.Visible(ctl::kPlay));
}

// Continue refused for too little space opens the chooser and stays paused; the next Continue
// installs into the folder chosen.
TEST_F(Pipeline, ContinueRefusedForSpaceStaysPausedAndUsesTheChosenFolder) {
    ASSERT_TRUE(PauseRelease().ok) << PauseRelease().error;
    UseHosts(PauseRelease(), "300k");
    dlg.OnInstall();
    ASSERT_TRUE(WaitUntil([&] { return FileExists(installDir + "tmp_download/aldmoor.7z.bv!"); }, 30000));
    dlg.OnPause();
    ASSERT_TRUE(WaitUntil([&] { return !Busy(); }, 30000));
    dlg.WaitForWorkers();

    const std::string full = installDir;
    const std::string chosen = home / "Other/Aldmoor/";
    // Less than the archive's rest and the packages still need.
    SetFreeSpaceQuery([full](const std::string& path) {
        return std::optional<std::uint64_t>(path.rfind(full, 0) == 0 ? 100'000 : 100 * kGiB);
    });
    view.SetFolderChoice(chosen);
    dlg.OnContinue();
    dlg.WaitForWorkers();
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
    EXPECT_TRUE(view.Visible(ctl::kContinue));
    EXPECT_FALSE(view.Visible(ctl::kPause));
    EXPECT_FALSE(Busy());
    EXPECT_EQ(view.Text(ctl::kFolderBox), chosen);
    EXPECT_EQ(Count(kEventContinue), 0);

    dlg.OnContinue();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    installDir = chosen;
    ExpectGameInstalled(PauseRelease());
    EXPECT_EQ(keystore::GetString("SOFTWARE\\Brevant", "Aldmoor").value_or(""), chosen);
}

// A full disk: a small filesystem of its own (root only). The transfer's failure is the disk's, not
// the network's: error 28 recorded once, the disk text, one warning, paused with Continue, nothing
// running; with room made, Continue completes.

// A tmpfs of the given size at an existing folder, for the rows where the drive fills up; unmounted
// when it goes. Not mounted where this machine cannot mount one.
class SmallDisk {
public:
    SmallDisk(const std::string& at, std::uint64_t bytes) {
        const std::string size = "size=" + std::to_string(bytes);
        if (std::system(("mount -t tmpfs -o " + size + " orvex-test " + at).c_str()) == 0) {
            path_ = at;
        }
    }
    ~SmallDisk() {
        if (!path_.empty()) {
            std::system(("umount -l " + path_).c_str());
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return !path_.empty(); }

private:
    std::string path_;
};
TEST_F(Pipeline, FullDiskPausesWithOneWarningAndContinueCompletesOnceFreed) {
    if (::geteuid() != 0) {
        ORVEX_SKIP_WITHOUT("mounting a small filesystem needs root");
    }
    const std::string disk = home / "disk";
    ASSERT_TRUE(MakeDirectories(disk));
    const std::string archive = SmallRelease().tree / "1/aldmoor.7z";
    const auto archiveSize = FileSize32(archive);
    ASSERT_GT(archiveSize, 64u * 1024);
    const SmallDisk small(disk, archiveSize / 2);
    if (!small.Mounted()) {
        ORVEX_SKIP_WITHOUT("cannot mount a tmpfs here");
    }

    UseHosts(SmallRelease());
    installDir = disk + "/Aldmoor/";
    view.SetText(ctl::kFolderBox, installDir);
    dlg.OnInstall();
    ASSERT_TRUE(WaitUntil([&] { return dlg.m_diskFull.load() && !Busy(); }, 60000))
        << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
    EXPECT_EQ(view.Text(ctl::kStatusLabel), DiskSpaceStatusText(installDir));
    EXPECT_TRUE(view.Visible(ctl::kContinue));
    EXPECT_FALSE(view.Visible(ctl::kPause));
    EXPECT_FALSE(Busy());
    EXPECT_EQ(dlg.m_retryCount.load(), 0);
    // The statistics see the full disk once, as error 28, before the pause.
    EXPECT_EQ(ErrorTypes(), std::vector<std::string>{"28"});
    const auto codes = events.Codes();
    const auto error = std::find(codes.begin(), codes.end(), kEventError);
    ASSERT_NE(error, codes.end());
    EXPECT_NE(std::find(error, codes.end(), kEventPause), codes.end()) << "a pause follows the error";
    int warnings = 0;
    for (const auto& call : view.Calls()) {
        warnings += call.rfind("Message " + DiskSpaceWarningText(), 0) == 0;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(second.Gets("aldmoor.7z").size(), 0u);  // no switch to the second host

    ASSERT_EQ(std::system(("mount -o remount,size=64m " + disk).c_str()), 0);
    dlg.OnContinue();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    ExpectGameInstalled(SmallRelease());
    EXPECT_FALSE(dlg.m_diskFull.load());
}

// ---- The archive unpacked while it arrives ----

// Releases for the streaming rows: an archive of a few pieces (random and compressible data), and one
// of thousands of small files whose index spans several pieces.
const Release& StreamRelease() {
    static const Release release(release::GameSpec{{1'200'000, 400'000, 300'000, 70'000}, 23});
    return release;
}

// Several times the decoder's output buffer, so that files are written while the archive still
// arrives: a release smaller than one buffer is written only once all of it is decoded.
const Release& LargeStreamRelease() {
    static const Release release(release::GameSpec{{5'000'000, 3'000'000, 300'000, 70'000}, 31});
    return release;
}

// Packed as a release usually is (7zz's default level): one LZMA2 block, where the level-1 release
// above is cut into blocks of about a megabyte.
const Release& OneBlockStreamRelease() {
    static const Release release(release::GameSpec{{5'000'000, 3'000'000, 300'000, 70'000}, 31}, 4096, 5);
    return release;
}

const Release& ManyFilesRelease() {
    static const Release release([] {
        release::GameSpec spec;
        spec.dataSizes.assign(2500, 40);
        spec.seed = 29;
        return spec;
    }());
    return release;
}

// Rewrites the list on a host so that the archive's line says what change does to it.
bool RewriteArchiveLine(const std::string& root, const Release& release,
                        const std::function<void(release::ListLine&)>& change) {
    std::string list;
    for (auto line : release.lines) {
        if (line.name == "aldmoor.7z") {
            change(line);
        }
        list += release::FormatListLine(line);
    }
    return test::WriteFile(root + "/1000/checkdownloadlist.dat", list);
}

// What the extraction reads of a 7z archive before its first item: the end header, and when that is
// an encoded header (what 7zz writes), the packed header it points to. 0 when the layout is other.
std::uint64_t IndexBytes(const std::string& archive) {
    std::size_t at = 0;
    const auto number = [&](const std::string& bytes) -> std::uint64_t {
        // The format's variable-length number: leading one bits of the first byte count extra bytes.
        const auto first = static_cast<unsigned char>(bytes.at(at++));
        int extra = 0;
        while (extra < 8 && (first & (0x80 >> extra)) != 0) {
            ++extra;
        }
        std::uint64_t value = 0;
        for (int i = 0; i < extra; ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes.at(at++))) << (8 * i);
        }
        if (extra < 8) {
            value |= static_cast<std::uint64_t>(first & ((0x80 >> extra) - 1)) << (8 * extra);
        }
        return value;
    };
    const auto little = [&](std::size_t offset) {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) {
            value = value << 8 | static_cast<unsigned char>(archive.at(offset + i));
        }
        return value;
    };
    const std::uint64_t nextOffset = little(12);
    const std::uint64_t nextSize = little(20);
    const std::string header = archive.substr(32 + nextOffset, nextSize);
    if (header.size() < 4 || header[0] != 0x17 || header[1] != 0x06) {
        return nextSize;
    }
    at = 2;
    number(header);  // where the packed header starts
    if (number(header) != 1 || header.at(at++) != 0x09) {
        return 0;
    }
    return nextSize + number(header);
}

struct StreamRow {
    const char* name;
    const Release& (*release)();
    std::int64_t pieceSize;
    const char* rate;   // the first host's limit_rate; "" unshaped
    bool ignoresRange;  // the first host answers every range with the whole file
    enum class Fault { None, WrongListedHash, DamagedInside } fault;
    int pauseAtPercent;  // 0: no pause; else Pause once the transfer holds this share, extracting
    bool expectOverlap;  // files appear in the install folder while the archive still arrives
    bool indexSpansPieces = false;
    bool endWhilePaused = false;  // the dialog goes while the paused extraction holds its place
};

// Low enough for the rows' archives to come in pieces, above the packages' size.
constexpr std::uint32_t kStreamThreshold = 32768;

class StreamingInstall : public Pipeline, public ::testing::WithParamInterface<StreamRow> {};

TEST_P(StreamingInstall, TreeEqualsTheSourceWithTheStatedEvents) {
    const StreamRow& row = GetParam();
    const Release& release = row.release();
    ASSERT_TRUE(release.ok) << release.error;
    ScopedEnv threshold("ORVEX_PIECES_THRESHOLD", std::to_string(kStreamThreshold));
    ScopedEnv pieceSize("ORVEX_PIECES_SIZE", std::to_string(row.pieceSize));
    const std::string source = release.tree / "1/aldmoor.7z";
    const auto archiveSize = FileSize32(source);
    ASSERT_GT(archiveSize, kStreamThreshold);
    if (row.indexSpansPieces) {
        ASSERT_GT(IndexBytes(test::ReadFile(source)), static_cast<std::uint64_t>(row.pieceSize) * 2);
    }

    first.Serve(release);
    second.Serve(release);
    first.nginx = std::make_unique<test::Nginx>(std::vector<NginxServer>{
        NginxServer::Http(first.root.path()), NginxServer::Https(first.root.path())
                                                  .WithLimitRate(row.rate)
                                                  .WithExtra(row.ignoresRange ? "max_ranges 0;" : "")});
    ASSERT_TRUE(first.nginx->ok()) << first.nginx->error();
    ASSERT_TRUE(second.Start()) << second.nginx->error();
    dlg.m_config.m_domainUrlHttp = first.nginx->Url(0, "");
    dlg.m_config.m_domainUrl = first.nginx->Url(1, "");
    dlg.m_config.m_sourceIpHttp = second.nginx->Url(0, "");
    dlg.m_config.m_sourceIp = second.nginx->Url(1, "");
    dlg.m_config.m_playLnkName = "Aldmoor";

    if (row.fault == StreamRow::Fault::WrongListedHash) {
        for (Host* host : {&first, &second}) {
            ASSERT_TRUE(RewriteArchiveLine(host->root.path(), release,
                                           [](release::ListLine& line) { line.hash ^= 0x1; }));
        }
    } else if (row.fault == StreamRow::Fault::DamagedInside) {
        for (Host* host : {&first, &second}) {
            const std::string archive = host->root / "1/aldmoor.7z";
            std::string bytes = test::ReadFile(archive);
            bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0xff);
            ASSERT_TRUE(test::WriteFile(archive, bytes));
            const std::uint32_t hash = FileHash(archive);
            ASSERT_TRUE(RewriteArchiveLine(host->root.path(), release,
                                           [hash](release::ListLine& line) { line.hash = hash; }));
        }
    }

    // Files and bytes the extraction wrote (into its staging tree) while the archive still arrived.
    const std::string staged = installDir + "tmp_download/staging/";
    std::atomic<std::size_t> writtenDuringTransfer{0};
    std::atomic<std::uint64_t> bytesDuringTransfer{0};
    // The game's folder seen in the install folder while the archive was not yet verified. Looked at
    // in this order: the verdict is set before the commit moves anything, and is not taken back.
    std::atomic<bool> installedBeforeVerified{false};
    std::jthread watcher([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::error_code present;
            if (fs::exists(installDir + "data", present) && !dlg.m_archiveReady.load()) {
                installedBeforeVerified.store(true);
            }
            if (dlg.m_archiveDownloadBusy.load()) {
                std::size_t n = 0;
                std::uint64_t bytes = 0;
                std::error_code error;
                for (auto it = fs::recursive_directory_iterator(staged + "data", error);
                     !error && it != fs::end(it); it.increment(error)) {
                    if (it->is_regular_file(error)) {
                        ++n;
                        const std::uintmax_t size = it->file_size(error);
                        bytes += error ? 0 : size;
                    }
                }
                if (dlg.m_archiveDownloadBusy.load()) {
                    writtenDuringTransfer.store(std::max(writtenDuringTransfer.load(), n));
                    bytesDuringTransfer.store(std::max(bytesDuringTransfer.load(), bytes));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // The game's files the extraction has begun (in the staging tree, or in the install folder once
    // moved there), each with its inode and its last change: a file unpacked again is a new inode, a
    // file written again a later change.
    struct Unpacking {
        ino_t inode;
        std::int64_t changedNs;
        std::uintmax_t size;
        bool operator==(const Unpacking&) const = default;
    };
    const auto unpackedFiles = [&](const std::string& root) {
        std::map<std::string, Unpacking> files;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root + "data", error); !error && it != fs::end(it);
             it.increment(error)) {
            struct stat st {};
            if (it->is_regular_file(error) && ::stat(it->path().c_str(), &st) == 0) {
                files[fs::relative(it->path(), root).string()] = {
                    st.st_ino, std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec,
                    static_cast<std::uintmax_t>(st.st_size)};
            }
        }
        return files;
    };
    std::map<std::string, Unpacking> unpackedAtPause;

    const std::string partial = installDir + "tmp_download/aldmoor.7z.bv!";
    dlg.OnInstall();
    if (row.pauseAtPercent > 0) {
        const auto reached = [&] {
            // The transfer's own account: the piece record on disk lags behind it, by the whole
            // last tenth of a small archive.
            const std::shared_ptr<PieceRanges> ranges = FindPieceRanges(partial);
            const std::int64_t present = ranges ? ranges->BytesPresent() : 0;
            return dlg.m_extractBusy.load() && dlg.m_archiveIndexRead.load() &&
                   dlg.m_archiveDownloadBusy.load() &&
                   present * 100 >= static_cast<std::int64_t>(archiveSize) * row.pauseAtPercent;
        };
        ASSERT_TRUE(WaitUntil(reached, 60000)) << "never extracting at " << row.pauseAtPercent << " %";
        dlg.OnPause();
        ASSERT_TRUE(WaitUntil([&] { return !Busy(); }, 30000));
        dlg.WaitForWorkers();
        ASSERT_FALSE(fs::exists(installDir + "tmp_download/aldmoor.7z"))
            << "the transfer ended before the pause";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto written = DiskSnapshot();
        const std::size_t reported = events.Events().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(DiskSnapshot(), written) << "written while paused";
        EXPECT_EQ(events.Events().size(), reported);
        EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
        // The extraction holds its place: what it had unpacked stays as it is.
        unpackedAtPause = unpackedFiles(staged);
        EXPECT_TRUE(unpackedFiles(installDir).empty()) << "unverified bytes in the install folder";
        if (row.endWhilePaused) {
            // The held extraction ends with the dialog (the fixture's end): nothing waits for a
            // Continue that will not come.
            EXPECT_TRUE(dlg.m_extractHeld.load());
            return;
        }
        dlg.OnContinue();
    }

    if (row.fault != StreamRow::Fault::None) {
        const bool wrongHash = row.fault == StreamRow::Fault::WrongListedHash;
        // An archive that fails the hash is asked once of each host; a damaged one is fetched again.
        ASSERT_TRUE(wrongHash ? WaitUntil(
                                    [&] {
                                        return dlg.m_phaseState.load() == WorkflowState::Paused &&
                                               ErrorTypes().size() == 2 && !Busy();
                                    },
                                    60000)
                              : WaitGaveUp())
            << ::testing::PrintToString(ErrorTypes());
        dlg.WaitForWorkers();
        EXPECT_EQ(ErrorTypes(), std::vector<std::string>(wrongHash ? 2 : 6, wrongHash ? "33" : "41"));
        EXPECT_EQ(Count(kEventMd5Check), 0);
        EXPECT_EQ(Count(kEventReady2Play), 0);
        EXPECT_FALSE(dlg.m_archiveExtracted.load());
        EXPECT_FALSE(fs::exists(installDir + "data")) << "unverified bytes in the install folder";
        if (wrongHash) {
            // Each host's archive fetched once from its first byte: a host whose archive failed is
            // not asked again.
            const auto starts = [](const Host& host) {
                const auto gets = host.Gets("aldmoor.7z");
                return std::count_if(gets.begin(), gets.end(), [](const test::NginxAccess& get) {
                    return get.range.empty() || get.range.rfind("bytes=0-", 0) == 0;
                });
            };
            EXPECT_EQ(starts(first), 1);
            EXPECT_EQ(starts(second), 1);
        } else {
            EXPECT_GE(first.Gets("aldmoor.7z").size(), 6u);
        }
        // The release is mended (the list is read once a session: its copy in the dialog too);
        // Continue fetches the archive again and installs the right tree.
        for (Host* host : {&first, &second}) {
            fs::copy_file(release.tree / "1/aldmoor.7z", host->root / "1/aldmoor.7z",
                          fs::copy_options::overwrite_existing);
            ASSERT_TRUE(RewriteArchiveLine(host->root.path(), release, [](release::ListLine&) {}));
        }
        {
            std::unique_lock guard(dlg.m_listLock);
            for (ListEntry& entry : dlg.m_listEntries) {
                if (entry.name == "aldmoor.7z") {
                    entry.hash = FileHash(release.tree / "1/aldmoor.7z");
                }
            }
        }
        dlg.OnContinue();
    }
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    watcher.request_stop();
    watcher.join();
    Drain();

    ExpectGameInstalled(release);
    EXPECT_FALSE(installedBeforeVerified.load())
        << "the tree was in the install folder before the hash matched";
    EXPECT_EQ(Count(kEventMd5Check), 1);
    EXPECT_EQ(Count(kEventReady2Play), 1);
    EXPECT_EQ(events.Codes().back(), kEventReady2Play);
    EXPECT_EQ(Count(kEventDecompress), 3);
    if (row.fault == StreamRow::Fault::None) {
        EXPECT_TRUE(ErrorTypes().empty()) << ::testing::PrintToString(ErrorTypes());
    }
    if (row.expectOverlap) {
        // The decoding follows the bytes as they arrive: most of the tree is out before the last
        // byte, not merely its first file begun.
        std::uint64_t data = 0;
        for (const auto& entry : fs::recursive_directory_iterator(release.game / "data")) {
            data += entry.is_regular_file() ? entry.file_size() : 0;
        }
        EXPECT_GT(writtenDuringTransfer.load(), 0u) << "nothing was unpacked while the archive arrived";
        EXPECT_GE(bytesDuringTransfer.load() * 2, data)
            << bytesDuringTransfer.load() << " of " << data << " bytes unpacked while the archive arrived";
    }
    if (row.pauseAtPercent > 0) {
        // Continue went on from the extraction's place: the archive was not unpacked from its start
        // again, a file whole at the pause was not written again, the one it was writing was carried
        // on, not begun again.
        EXPECT_EQ(dlg.m_followedExtractions.load(), 1) << "unpacked from the archive's start again";
        // The commit moved each file by rename: the same inode, its change time the rename's.
        const auto now = unpackedFiles(installDir);
        for (const auto& [path, before] : unpackedAtPause) {
            const auto after = now.find(path);
            ASSERT_NE(after, now.end()) << path;
            EXPECT_EQ(after->second.inode, before.inode) << path << " unpacked again after Continue";
            if (before.size == fs::file_size(fs::path(release.game.path()) / path)) {
                EXPECT_EQ(after->second.size, before.size) << path << " written again after Continue";
            }
        }
        std::printf("pause at %d %%: %zu files begun before the pause\n", row.pauseAtPercent,
                    unpackedAtPause.size());
    }
    if (row.ignoresRange) {
        // On a shaped host the extraction and the hash followed the one connection as it grew: the
        // index was read through the followed temporary, not from the whole archive after the
        // transfer. (Unshaped, the whole file may be in place before the follower opens it.)
        if (*row.rate != '\0') {
            EXPECT_TRUE(dlg.m_archiveIndexRead.load()) << "the archive was unpacked only once whole";
        }
        // Every answer for the archive was the whole file.
        for (const auto& get : first.Gets("aldmoor.7z")) {
            EXPECT_EQ(get.status, 200) << get.range;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamingInstall,
    ::testing::Values(
        StreamRow{"clean", StreamRelease, 256 * 1024, "", false, StreamRow::Fault::None, 0, false},
        StreamRow{"clean_shaped", LargeStreamRelease, 256 * 1024, "300k", false, StreamRow::Fault::None, 0,
                  true},
        StreamRow{"clean_shaped_one_block", OneBlockStreamRelease, 256 * 1024, "300k", false,
                  StreamRow::Fault::None, 0, true},
        StreamRow{"wrong_listed_hash", StreamRelease, 256 * 1024, "", false,
                  StreamRow::Fault::WrongListedHash, 0, false},
        StreamRow{"damaged_inside", StreamRelease, 256 * 1024, "", false, StreamRow::Fault::DamagedInside, 0,
                  false},
        StreamRow{"pause_at_10", StreamRelease, 128 * 1024, "30k", false, StreamRow::Fault::None, 10, false},
        StreamRow{"pause_at_50", StreamRelease, 128 * 1024, "30k", false, StreamRow::Fault::None, 50, false},
        StreamRow{"pause_at_90", StreamRelease, 128 * 1024, "30k", false, StreamRow::Fault::None, 90, false},
        StreamRow{"pause_then_the_dialog_goes", StreamRelease, 128 * 1024, "30k", false,
                  StreamRow::Fault::None, 50, false, false, true},
        StreamRow{"host_ignores_range", StreamRelease, 256 * 1024, "", true, StreamRow::Fault::None, 0,
                  false},
        StreamRow{"host_ignores_range_shaped", LargeStreamRelease, 256 * 1024, "1m", true,
                  StreamRow::Fault::None, 0, false},
        StreamRow{"index_larger_than_a_piece", ManyFilesRelease, 4 * 1024, "100k", false,
                  StreamRow::Fault::None, 0, false, true},
        StreamRow{"archive_of_one_piece", StreamRelease, 8 * 1024 * 1024, "", false, StreamRow::Fault::None,
                  0, false}),
    [](const ::testing::TestParamInfo<StreamRow>& info) { return std::string(info.param.name); });

// Room for the archive but not for the tree as well: once the index is read the space still needed
// is known, and the install stops with the disk's text before the extraction fills the drive; with
// room made, Continue completes. A small filesystem of its own (root only).
TEST_F(Pipeline, ArchiveInPiecesWithoutRoomForTheTreeStopsOnceTheIndexIsRead) {
    if (::geteuid() != 0) {
        ORVEX_SKIP_WITHOUT("mounting a small filesystem needs root");
    }
    const Release& release = StreamRelease();
    ASSERT_TRUE(release.ok) << release.error;
    ScopedEnv threshold("ORVEX_PIECES_THRESHOLD", std::to_string(kStreamThreshold));
    ScopedEnv pieceSize("ORVEX_PIECES_SIZE", std::to_string(64 * 1024));
    std::uint64_t unpacked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(release.game.path())) {
        unpacked += entry.is_regular_file() ? entry.file_size() : 0;
    }
    const std::uint64_t archiveSize = FileSize32(release.tree / "1/aldmoor.7z");
    const std::string disk = home / "disk";
    ASSERT_TRUE(MakeDirectories(disk));
    const SmallDisk small(disk, archiveSize + unpacked / 2);
    if (!small.Mounted()) {
        ORVEX_SKIP_WITHOUT("cannot mount a tmpfs here");
    }

    UseHosts(release, "300k");
    installDir = disk + "/Aldmoor/";
    view.SetText(ctl::kFolderBox, installDir);
    SetFreeSpaceQuery({});  // the small filesystem's own answer
    dlg.OnInstall();
    ASSERT_TRUE(WaitUntil([&] { return dlg.m_diskFull.load() && !Busy(); }, 60000))
        << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    EXPECT_TRUE(dlg.m_archiveIndexRead.load());
    EXPECT_EQ(view.Text(ctl::kStatusLabel).rfind("磁盘空间不足: 需要 ", 0), 0u)
        << view.Text(ctl::kStatusLabel);
    EXPECT_EQ(ErrorTypes(), std::vector<std::string>{"28"});
    EXPECT_FALSE(fs::exists(installDir + "data")) << "the extraction wrote before the stop";
    EXPECT_TRUE(view.Visible(ctl::kContinue));

    ASSERT_EQ(std::system(("mount -o remount,size=64m " + disk).c_str()), 0);
    dlg.OnContinue();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    ExpectGameInstalled(release);
}

// What happens to the transfer while the extraction waits on it is the transfer's: a first host
// that goes away is the network's failure ("11", "23", the second host), never a damaged archive;
// a file that changes on the host starts again from zero and the extraction with it. Either way the
// install ends with the source's tree.
struct TransferEventRow {
    const char* name;
    bool hostGoes;  // else the archive changes on the host (a new validator)
};

class StreamingTransferEvents : public Pipeline, public ::testing::WithParamInterface<TransferEventRow> {};

TEST_P(StreamingTransferEvents, TheTransfersEventDecidesAndTheTreeIsRight) {
    const TransferEventRow& row = GetParam();
    const Release& release = StreamRelease();
    ASSERT_TRUE(release.ok) << release.error;
    ScopedEnv threshold("ORVEX_PIECES_THRESHOLD", std::to_string(kStreamThreshold));
    ScopedEnv pieceSize("ORVEX_PIECES_SIZE", std::to_string(64 * 1024));
    UseHosts(release, "150k");
    const std::string partial = installDir + "tmp_download/aldmoor.7z.bv!";
    const auto archiveSize = static_cast<std::int64_t>(FileSize32(release.tree / "1/aldmoor.7z"));
    dlg.OnInstall();
    // The extraction runs and waits for bytes still to come.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return dlg.m_extractBusy.load() && dlg.m_archiveDownloadBusy.load() &&
                   BytesPresent(partial, archiveSize) * 100 >= archiveSize * 30;
        },
        60000));
    if (row.hostGoes) {
        first.nginx.reset();  // its ports close
    } else {
        const std::string served = first.root / "1/aldmoor.7z";
        const auto later = fs::last_write_time(served) + std::chrono::hours(1);
        fs::last_write_time(served, later);
    }
    ASSERT_TRUE(WaitFinished(90000)) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    Drain();
    ExpectGameInstalled(release);
    if (row.hostGoes) {
        EXPECT_EQ(ErrorTypes(), (std::vector<std::string>{"11", "23"}));
        EXPECT_GE(second.Gets("aldmoor.7z").size(), 1u);
    } else {
        EXPECT_TRUE(ErrorTypes().empty()) << ::testing::PrintToString(ErrorTypes());
        // The file was fetched again from its first byte.
        const auto gets = first.Gets("aldmoor.7z");
        EXPECT_TRUE(std::any_of(gets.begin(), gets.end(), [](const test::NginxAccess& get) {
            return get.range.rfind("bytes=0-", 0) == 0;
        }));
    }
    EXPECT_EQ(Count(kEventMd5Check), 1);
    EXPECT_EQ(Count(kEventReady2Play), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamingTransferEvents,
                         ::testing::Values(TransferEventRow{"first_host_goes", true},
                                           TransferEventRow{"file_changes_on_the_host", false}),
                         [](const ::testing::TestParamInfo<TransferEventRow>& info) {
                             return std::string(info.param.name);
                         });

// The archive worker waits for the follower to finish the extraction once the archive has passed
// its hash. A Pause then lets the worker go (and the follower, held by the pause, with it); Continue
// unpacks the whole archive and completes. The follower is kept at its first progress message until
// the worker waits for it: a wait that no Pause wakes leaves the pipeline busy for good.
TEST_F(Pipeline, PauseWhileTheWorkerWaitsForTheFollowerLetsBothGoAndContinueCompletes) {
    const Release& release = StreamRelease();
    ASSERT_TRUE(release.ok) << release.error;
    ScopedEnv threshold("ORVEX_PIECES_THRESHOLD", std::to_string(kStreamThreshold));
    ScopedEnv pieceSize("ORVEX_PIECES_SIZE", std::to_string(128 * 1024));
    UseHosts(release);

    struct Gate {
        const NN_NotifyTarget* inner = nullptr;
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> holding{false};
        NN_NotifyTarget target{};
    } gate;
    gate.inner = &queue.Target();
    gate.target.context = &gate;
    gate.target.post = [](void* context, unsigned message, const void* record, size_t size, int tag) {
        auto* g = static_cast<Gate*>(context);
        if (message == WM_EXTRACT_PROGRESS) {
            std::unique_lock guard(g->lock);
            g->holding.store(!g->open);
            g->opened.wait(guard, [g] { return g->open; });
        }
        g->inner->post(g->inner->context, message, record, size, tag);
    };
    const auto openGate = [&gate] {
        {
            std::lock_guard guard(gate.lock);
            gate.open = true;
        }
        gate.opened.notify_all();
    };
    dlg.SetEngineNotify(&gate.target);

    dlg.OnInstall();
    const bool waiting = WaitUntil(
        [&] {
            return gate.holding.load() && dlg.m_archiveReady.load() && dlg.m_followedExtractions.load() > 0;
        },
        60000);
    if (!waiting) {
        openGate();
    }
    ASSERT_TRUE(waiting) << "the worker never waited for the follower";
    dlg.OnPause();
    openGate();
    ASSERT_TRUE(WaitUntil([&] { return !Busy(); }, 60000)) << "the pause left a wait holding";
    dlg.WaitForWorkers();
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
    EXPECT_FALSE(dlg.m_archiveExtracted.load());
    EXPECT_TRUE(fs::exists(installDir + "tmp_download/aldmoor.7z")) << "the verified archive stays";
    EXPECT_FALSE(fs::exists(installDir + "data")) << "nothing is committed while paused";
    EXPECT_TRUE(ErrorTypes().empty()) << ::testing::PrintToString(ErrorTypes());

    dlg.OnContinue();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    dlg.SetEngineNotify(&queue.Target());
    Drain();
    ExpectGameInstalled(release);
    EXPECT_EQ(Count(kEventReady2Play), 1);
}

// A window whose questions from workers are never answered (a dialog nobody closes) until the
// workflow ends; everything else goes to a recording view.
class UnansweredView final : public WorkflowView {
public:
    void Show(int c, bool v) override { inner.Show(c, v); }
    void Enable(int c, bool e) override { inner.Enable(c, e); }
    void SetText(int c, const std::string& t) override { inner.SetText(c, t); }
    void SetCheck(int c, bool v) override { inner.SetCheck(c, v); }
    void SetBarPos(int c, int p) override { inner.SetBarPos(c, p); }
    void SetBarStyle(int c, int s) override { inner.SetBarStyle(c, s); }
    void StartAnimation(int c) override { inner.StartAnimation(c); }
    void StopAnimation(int c) override { inner.StopAnimation(c); }
    void StartTimer(int t, unsigned ms) override { inner.StartTimer(t, ms); }
    void StopTimer(int t) override { inner.StopTimer(t); }
    void Minimize() override { inner.Minimize(); }
    void ShowAgreement() override { inner.ShowAgreement(); }
    void HideWindows() override { inner.HideWindows(); }
    bool AskYesNo(const std::string& text, const std::string&) override {
        Unanswered(text);
        return false;
    }
    void ShowMessage(const std::string& text, const std::string&) override { Unanswered(text); }
    std::optional<std::string> ChooseFolder(const std::string& title, const std::string&) override {
        Unanswered(title);
        return std::nullopt;
    }
    std::string ReadText(int control) override { return inner.ReadText(control); }
    void EndQuestions() override {
        {
            std::lock_guard guard(lock);
            ended = true;
        }
        changed.notify_all();
    }

    std::vector<std::string> Asked() {
        std::lock_guard guard(lock);
        return asked;
    }
    int Waiting() {
        std::lock_guard guard(lock);
        return waiting;
    }

    test::FakeView inner;

private:
    void Unanswered(const std::string& text) {
        std::unique_lock guard(lock);
        asked.push_back(text);
        ++waiting;
        changed.wait(guard, [this] { return ended; });
        --waiting;
    }

    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    int waiting = 0;
    std::vector<std::string> asked;
};

// The archive worker tells the user that no host has a usable list and waits for the message to be
// closed; the workflow ending meanwhile lets it go, and the end does not wait for the user.
TEST_F(Pipeline, WorkerWaitingForTheWindowsAnswerIsLetGoWhenTheWorkflowEnds) {
    UseHosts(SmallRelease());
    for (Host* host : {&first, &second}) {
        ASSERT_TRUE(
            test::WriteFile(host->root / "1000/checkdownloadlist.dat", "aldmoor.7z [a] [-5] [1] [1]\n"));
    }
    UnansweredView window;
    window.inner.SetText(ctl::kFolderBox, installDir);
    test::RecordingReporter reports;
    auto asking = std::make_unique<OrvexDlg>(window, &reports);
    asking->m_config = dlg.m_config;
    asking->OnInstall();
    ASSERT_TRUE(WaitUntil([&] { return window.Waiting() == 1; }, 60000)) << "no worker asked";
    EXPECT_EQ(window.Asked(), std::vector<std::string>{asking->ListFailureText()});

    asking.reset();  // returns only once every worker has ended
    EXPECT_EQ(window.Waiting(), 0);
}

}  // namespace
}  // namespace orvex
