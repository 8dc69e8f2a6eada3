// The pipeline tests' fixture: OrvexDlg's Install command against two loopback content hosts (nginx,
// plain HTTP for "version.dat" and HTTPS for the rest) serving a generated release, with the engine's
// and the extraction's progress delivered on a loop thread of the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/keystore.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/workflow/fake_view.h"
#include "tools/release-gen/release_gen.h"
#include "workflow/file_hash.h"
#include "workflow/orvex_dlg.h"
#include "workflow/progress_queue.h"
#include "workflow/status_file.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A generated release: the game folder and the content-host tree made from it.
struct Release {
    test::TempDir game;
    test::TempDir tree;
    std::vector<release::ListLine> lines;
    std::string error;
    bool ok = false;

    explicit Release(release::GameSpec gameSpec, std::uint64_t packageSize = 4096, int level = 1) {
        release::ReleaseSpec spec;
        spec.gameFolder = game.path();
        spec.outFolder = tree.path();
        spec.level = level;
        spec.packageSize = packageSize;
        ok = release::GenerateGameFolder(game.path(), gameSpec, &error) &&
             release::WriteRelease(spec, &lines, &error);
    }
};

inline const Release& SmallRelease() {
    static const Release release(release::GameSpec{});
    return release;
}

// Long enough on a throttled host for a pause to land in the archive's transfer.
inline const Release& LargeRelease() {
    static const Release release(release::GameSpec{{3'000'000, 70'000}, 7});
    return release;
}

// Packages large enough on a throttled host for a pause to land in their transfer as well.
inline const Release& PauseRelease() {
    static const Release release(release::GameSpec{{1'000'000, 70'000}, 11}, 400'000);
    return release;
}

// One content host: plain HTTP (server 0) and HTTPS (server 1) over a private copy of a release.
struct Host {
    test::TempDir root;
    std::unique_ptr<test::Nginx> nginx;

    void Serve(const Release& release) {
        fs::copy(release.tree.path(), root.path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    bool Start(const std::string& rate = {}) {
        nginx = std::make_unique<test::Nginx>(std::vector<NginxServer>{
            NginxServer::Http(root.path()), NginxServer::Https(root.path()).WithLimitRate(rate)});
        return nginx->ok();
    }
    std::vector<test::NginxAccess> Gets(const std::string& name) const {
        std::vector<test::NginxAccess> gets;
        for (const auto& access : nginx->Accesses(1)) {
            if (access.method == "GET" && access.uri.size() >= name.size() &&
                access.uri.compare(access.uri.size() - name.size(), name.size(), name) == 0) {
                gets.push_back(access);
            }
        }
        return gets;
    }
};

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::GetTestCa().ok) << test::GetTestCa().error;
        ASSERT_TRUE(SmallRelease().ok) << SmallRelease().error;
        SetFreeSpaceQuery([](const std::string&) { return std::optional<std::uint64_t>(100 * kGiB); });
        ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1), 0);
        ASSERT_EQ(::setenv("XDG_DESKTOP_DIR", desktop().c_str(), 1), 0);
        ASSERT_TRUE(MakeDirectories(home / "config"));
        ASSERT_TRUE(
            test::WriteFile(home / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + desktop() + "\"\n"));
        ASSERT_TRUE(keystore::CreateKey("SOFTWARE\\Brevant"));
        installDir = home / "Games/Aldmoor/";
        view.SetText(ctl::kFolderBox, installDir);
        dlg.SetEngineNotify(&queue.Target());
        loop = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                queue.DeliverFor(dlg, 20);
            }
        });
    }
    void TearDown() override {
        // Whatever still runs is stopped before the hosts go.
        if (dlg.m_phaseState.load() != WorkflowState::Finished) {
            dlg.StopEngineAsync();
        }
        dlg.WaitForWorkers();
        Drain();
        SetFreeSpaceQuery({});
        SetStatusFilePath("");
    }

    std::string desktop() const { return home / "desktop"; }

    // Ends the loop thread and hands the dialog whatever is still queued.
    void Drain() {
        if (loop.joinable()) {
            loop.request_stop();
            loop.join();
        }
        queue.DeliverFor(dlg, 0);
    }

    void UseHosts(const Release& release, const std::string& firstRate = {}) {
        first.Serve(release);
        second.Serve(release);
        ASSERT_TRUE(first.Start(firstRate)) << first.nginx->error();
        ASSERT_TRUE(second.Start()) << second.nginx->error();
        dlg.m_config.m_domainUrlHttp = first.nginx->Url(0, "");
        dlg.m_config.m_domainUrl = first.nginx->Url(1, "");
        dlg.m_config.m_sourceIpHttp = second.nginx->Url(0, "");
        dlg.m_config.m_sourceIp = second.nginx->Url(1, "");
        dlg.m_config.m_playLnkName = "Aldmoor";
    }

    bool WaitFinished(int timeoutMs = 60000) {
        return WaitUntil([&] { return dlg.m_phaseState.load() == WorkflowState::Finished; }, timeoutMs);
    }
    // Paused with no transfer, check or extraction running.
    bool WaitGaveUp(int timeoutMs = 60000) {
        return WaitUntil(
            [&] {
                return dlg.m_phaseState.load() == WorkflowState::Paused && dlg.m_retryCount.load() > 5 &&
                       !dlg.m_archiveDownloadBusy.load() && !dlg.m_packageDownloadBusy.load() &&
                       !dlg.m_altPackageDownloadBusy.load() && !dlg.m_extractBusy.load();
            },
            timeoutMs);
    }

    std::vector<std::string> ErrorTypes() const {
        std::vector<std::string> types;
        for (const auto& event : events.Events()) {
            if (event.code == kEventError) {
                types.push_back(event.record.count("ErrorType") ? event.record.at("ErrorType") : "<none>");
            }
        }
        return types;
    }

    int Count(int code) const {
        const auto codes = events.Codes();
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }
    bool Busy() const {
        return dlg.m_archiveDownloadBusy.load() || dlg.m_packageDownloadBusy.load() ||
               dlg.m_altPackageDownloadBusy.load() || dlg.m_archiveVerifyBusy.load() ||
               dlg.m_packageVerifyBusy.load() || dlg.m_altPackageVerifyBusy.load() ||
               (dlg.m_extractBusy.load() && !dlg.m_extractHeld.load());
    }
    // Every file under the install folder with its size: what the installation has written so far.
    std::map<std::string, std::uintmax_t> DiskSnapshot() const {
        std::map<std::string, std::uintmax_t> files;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(installDir, error); !error && it != fs::end(it);
             it.increment(error)) {
            if (it->is_regular_file(error)) {
                files[it->path().string()] = it->file_size(error);
            }
        }
        return files;
    }
    std::size_t AllGets() const {
        return first.nginx->Accesses(0).size() + first.nginx->Accesses(1).size() +
               second.nginx->Accesses(0).size() + second.nginx->Accesses(1).size();
    }

    void ExpectGameInstalled(const Release& release) {
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(release.game.path())) {
            if (!entry.is_regular_file()) {
                continue;
            }
            const std::string relative = fs::relative(entry.path(), release.game.path()).string();
            EXPECT_EQ(test::ReadFile(installDir + relative), test::ReadFile(entry.path().string()))
                << relative;
            ++files;
        }
        EXPECT_GT(files, 4u);
        for (const char* package : {"glim.pkd", "data.pkd", "glim_1.pkd", "data_1.pkd"}) {
            EXPECT_EQ(FileHash(installDir + package), dlg.ExpectedHash(package)) << package;
        }
        EXPECT_FALSE(fs::exists(installDir + "tmp_download"));
    }

    test::TempDir home;
    std::string installDir;
    Host first;
    Host second;
    test::ScopedTestCaTrust trust;
    ProgressQueue queue;  // outlives the workers, which may still post while they end
    test::FakeView view;
    test::RecordingReporter events;
    OrvexDlg dlg{view, &events};
    std::jthread loop;
};

// Env for one row, put back when it ends: the engine reads its piece settings at every transfer.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

}  // namespace
}  // namespace orvex
