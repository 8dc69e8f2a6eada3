// The release list fetched for real: "version.dat" over plain HTTP and the list over HTTPS from two
// loopback nginx hosts, through the engine, as the archive worker's first step does it.
#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/workflow/fake_view.h"
#include "tools/release-gen/release_gen.h"
#include "workflow/file_hash.h"
#include "workflow/orvex_dlg.h"
#include "workflow/progress_display.h"
#include "workflow/status_file.h"

namespace orvex {
namespace {

using test::NginxServer;
using test::NginxTls;

// Two content hosts, each answering plain HTTP (server 2h) and HTTPS (server 2h + 1) from its tree.
class ReleaseList : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::GetTestCa().ok) << test::GetTestCa().error;
        ASSERT_TRUE(MakeDirectories(download.path()));
        nginx = std::make_unique<test::Nginx>(std::vector<NginxServer>{
            NginxServer::Http(first.path()),
            NginxServer::Https(first.path()),
            NginxServer::Http(second.path()),
            NginxServer::Https(second.path()),
        });
        ASSERT_TRUE(nginx->ok()) << nginx->error();
        dlg.m_config.m_domainUrlHttp = nginx->Url(0, "");
        dlg.m_config.m_domainUrl = nginx->Url(1, "");
        dlg.m_config.m_sourceIpHttp = nginx->Url(2, "");
        dlg.m_config.m_sourceIp = nginx->Url(3, "");
        dlg.m_downloadDir.Set(download.path());
        SetStatusFilePath(download / "downinfo.ini");
        ASSERT_TRUE(CreateStatusFile(StatusFilePath()));
    }
    void TearDown() override { SetStatusFilePath(""); }

    void Serve(test::TempDir& host, const std::string& version, const std::string& list) {
        ASSERT_TRUE(test::WriteFile(host / "version.dat", version));
        ASSERT_TRUE(MakeDirectories(host / "1000"));
        ASSERT_TRUE(test::WriteFile(host / "1000/checkdownloadlist.dat", list));
    }
    std::vector<std::string> ErrorTypes() const {
        std::vector<std::string> types;
        for (const auto& event : events.Events()) {
            EXPECT_EQ(event.code, kEventError);
            types.push_back(event.record.count("ErrorType") ? event.record.at("ErrorType") : "<none>");
        }
        return types;
    }

    test::ScopedTestCaTrust trust;
    test::TempDir first;
    test::TempDir second;
    test::TempDir download;
    std::unique_ptr<test::Nginx> nginx;
    test::FakeView view;
    test::RecordingReporter events;
    OrvexDlg dlg{view, &events};
};

TEST_F(ReleaseList, GeneratedReleaseIsFetchedParsedAndClassified) {
    test::TempDir game;
    std::string error;
    ASSERT_TRUE(release::GenerateGameFolder(game.path(), {}, &error)) << error;
    release::ReleaseSpec spec;
    spec.gameFolder = game.path();
    spec.outFolder = first.path();
    std::vector<release::ListLine> lines;
    ASSERT_TRUE(release::WriteRelease(spec, &lines, &error)) << error;

    ASSERT_TRUE(dlg.PrepareList());
    EXPECT_EQ(dlg.Version(), spec.version);
    const auto entries = dlg.ListEntries();
    ASSERT_EQ(entries.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(entries[i].name, lines[i].name);
        EXPECT_EQ(entries[i].size, lines[i].size);
        EXPECT_EQ(entries[i].hash, lines[i].hash);
        EXPECT_EQ(entries[i].folder, lines[i].folder);
    }
    // The hashes the list carries are those of the files the host serves.
    const std::string archive = "1/aldmoor.7z";
    EXPECT_EQ(dlg.ArchiveUrls(), std::vector<std::string>({archive}));
    EXPECT_EQ(dlg.ExpectedHash("aldmoor.7z"), FileHash(first / archive));
    EXPECT_EQ(dlg.ExpectedSize("aldmoor.7z"), FileSize64(first / archive));
    EXPECT_EQ(dlg.AltPackageUrls().size(), 2u);
    EXPECT_GE(dlg.PackageUrls().size(), 2u);
    EXPECT_GT(dlg.m_totalMb.load(), 0.0);
    EXPECT_TRUE(events.Events().empty());

    // A second preparation in the same run fetches nothing and changes nothing.
    const std::size_t requests = nginx->Accesses(1).size();
    ASSERT_TRUE(dlg.PrepareList());
    EXPECT_EQ(dlg.ListEntries().size(), lines.size());
    EXPECT_EQ(dlg.ArchiveUrls().size(), 1u);
    EXPECT_EQ(nginx->Accesses(1).size(), requests);
}

TEST_F(ReleaseList, FourLinesAreRefusedAndTheSecondHostsFifthCompletesTheList) {
    const std::string four =
        "aldmoor.7z [a] [100] [1] [1]\r\nglim.pkd [b] [100] [2] [2]\r\ndata.pkd [c] [100] [3] [2]\r\n"
        "glim_1.pkd [d] [100] [4] [2]\r\n";
    // The second list has the same length as the first, so only a fresh fetch can tell them apart.
    std::string fifth = "data_1.pkd [e] [100] [5] [2]\r\n";
    fifth += std::string(four.size() - fifth.size() - 2, '-') + "\r\n";
    ASSERT_EQ(fifth.size(), four.size());
    Serve(first, "1000\r\n", four);
    Serve(second, "1000\r\n", fifth);

    ASSERT_TRUE(dlg.PrepareList());
    const auto entries = dlg.ListEntries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "aldmoor.7z");
    EXPECT_EQ(entries[4].name, "data_1.pkd");
    EXPECT_EQ(dlg.AltPackageUrls(), std::vector<std::string>({"2/glim_1.pkd", "2/data_1.pkd"}));
    EXPECT_TRUE(events.Events().empty());
}

TEST_F(ReleaseList, VersionFailuresRecordTheirCodes) {
    const std::string list =
        "a [] [1] [1] [1]\nb [] [1] [1] [1]\nc [] [1] [1] [1]\nd [] [1] [1] [1]\ne [] [1] [1] [1]\n";
    struct Case {
        const char* label;
        const char* firstVersion;  // nullptr: no version.dat on that host
        const char* secondVersion;
        bool prepared;
        std::string version;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"CR LF is removed", "1000\r\n", "1000", true, "1000", {}},
        {"first host without version", nullptr, "1000\r\n", true, "1000", {"11"}},
        {"no host has a version", nullptr, nullptr, false, "", {"11", "12", "24"}},
        {"a trailing LF and blanks are trimmed", "1000 \n", "1000", true, "1000", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir hostA, hostB, folder;
        // Fresh hosts and state for each case.
        test::RecordingReporter caseEvents;
        OrvexDlg caseDlg(view, &caseEvents);
        caseDlg.m_config = dlg.m_config;
        caseDlg.m_downloadDir.Set(folder.path());
        for (auto [host, version] :
             {std::pair{&first, c.firstVersion}, std::pair{&second, c.secondVersion}}) {
            ::unlink((*host / "version.dat").c_str());
            if (version != nullptr) {
                Serve(*host, version, list);
            }
        }
        EXPECT_EQ(caseDlg.PrepareList(), c.prepared);
        EXPECT_EQ(caseDlg.Version(), c.version);
        std::vector<std::string> types;
        for (const auto& event : caseEvents.Events()) {
            types.push_back(event.record.count("ErrorType") ? event.record.at("ErrorType") : "<none>");
        }
        EXPECT_EQ(types, c.errors);
    }
}

// A list whose size field cannot be a byte count is refused whole, and logged with its line; the
// other host's list may still serve.
TEST_F(ReleaseList, ABrokenSizeFieldRefusesThatHostsListAndTheOtherServes) {
    Serve(first, "1000",
          "aldmoor.7z [a] [6442450944] [1] [1]\r\nglim.pkd [b] [100] [2] [2]\r\ndata.pkd [c] [12abc] [3] "
          "[2]\r\n"
          "glim_1.pkd [d] [100] [4] [2]\r\ndata_1.pkd [e] [100] [5] [2]\r\n");
    Serve(
        second, "1000",
        "aldmoor.7z [a] [6442450944] [1] [1]\r\nglim.pkd [b] [100] [2] [2]\r\ndata.pkd [c] [200] [3] [2]\r\n"
        "glim_1.pkd [d] [100] [4] [2]\r\ndata_1.pkd [e] [100] [5] [2]\r\n");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(dlg.PrepareList());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        log.find(
            "line 3: the size field \"12abc\" is not a decimal byte count: data.pkd [c] [12abc] [3] [2]"),
        std::string::npos)
        << log;
    EXPECT_TRUE(events.Events().empty());
    // Only the second list's entries: nothing of the refused one was kept.
    ASSERT_EQ(dlg.ListEntries().size(), 5u);
    EXPECT_EQ(dlg.ExpectedSize("aldmoor.7z"), 6442450944LL);
    EXPECT_EQ(dlg.ExpectedSize("data.pkd"), 200);
}

// The install command's archive worker prepares the list first; with no release on either host it
// records the failure and puts the window back for a new install.
TEST_F(ReleaseList, InstallWithoutAReleaseRecordsTheFailureAndReturnsToIdle) {
    test::TempDir install;
    ::setenv("XDG_CONFIG_HOME", install.path().c_str(), 1);  // keep the key store of the test run apart
    SetFreeSpaceQuery([](const std::string&) { return std::optional<std::uint64_t>(20ull << 30); });
    view.SetText(ctl::kFolderBox, install / "Game/");

    dlg.OnInstall();
    dlg.WaitForWorkers();
    SetFreeSpaceQuery({});

    std::vector<std::string> errors;
    bool installed = false;
    for (const auto& event : events.Events()) {
        if (event.code == kEventInstall) {
            installed = true;
        } else {
            EXPECT_EQ(event.code, kEventError);
            errors.push_back(event.record.at("ErrorType"));
        }
    }
    EXPECT_TRUE(installed);
    EXPECT_EQ(errors, std::vector<std::string>({"11", "12", "24"}));
    EXPECT_TRUE(view.Visible(ctl::kInstall));
    EXPECT_FALSE(view.Visible(ctl::kPause));
    EXPECT_TRUE(view.Enabled(ctl::kFolderBox));
    EXPECT_TRUE(view.Enabled(ctl::kBrowse));
    EXPECT_FALSE(view.TimerRunning(kCheckTimer));
    EXPECT_FALSE(view.Visible(ctl::kBusyPicture));
    EXPECT_TRUE(FileExists(install / "Game/tmp_download/downinfo.ini"));
    EXPECT_EQ(view.Text(ctl::kStatusLabel), ListUnavailableText());
}

// When no host has a usable list, the preparation fails with the list-unavailable code, and the
// status line, the message and the log name the list's faulty line.
TEST_F(ReleaseList, InstallWithABrokenListOnBothHostsShowsItsFaultyLine) {
    const std::string broken =
        "aldmoor.7z [a] [-5] [1] [1]\nglim.pkd [b] [100] [2] [2]\ndata.pkd [c] [100] [3] [2]\n"
        "glim_1.pkd [d] [100] [4] [2]\ndata_1.pkd [e] [100] [5] [2]\n";
    Serve(first, "1000", broken);
    Serve(second, "1000", broken);
    test::TempDir install;
    ::setenv("XDG_CONFIG_HOME", install.path().c_str(), 1);
    SetFreeSpaceQuery([](const std::string&) { return std::optional<std::uint64_t>(20ull << 30); });
    view.SetText(ctl::kFolderBox, install / "Game/");

    testing::internal::CaptureStderr();
    dlg.OnInstall();
    dlg.WaitForWorkers();
    const std::string log = testing::internal::GetCapturedStderr();
    SetFreeSpaceQuery({});

    EXPECT_NE(log.find("line 1: the size field \"-5\" is negative: aldmoor.7z [a] [-5] [1] [1]"),
              std::string::npos)
        << log;
    std::vector<std::string> errors;
    for (const auto& event : events.Events()) {
        if (event.code == kEventError) {
            errors.push_back(event.record.at("ErrorType"));
        }
    }
    EXPECT_EQ(errors, std::vector<std::string>({"25"}));
    EXPECT_TRUE(dlg.ListEntries().empty());
    const std::string status = view.Text(ctl::kStatusLabel);
    EXPECT_EQ(status, dlg.ListFailureText());
    EXPECT_NE(status.find("第 1 行"), std::string::npos) << status;
    EXPECT_NE(status.find("\"-5\""), std::string::npos) << status;
    EXPECT_NE(status.find("aldmoor.7z [a] [-5] [1] [1]"), std::string::npos) << status;
    bool shown = false;
    for (const std::string& call : view.Calls()) {
        shown = shown || call == "Message " + status + "|提示";
    }
    EXPECT_TRUE(shown);
    EXPECT_TRUE(view.Visible(ctl::kInstall));
}

}  // namespace
}  // namespace orvex
