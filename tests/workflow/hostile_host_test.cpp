// Content hosts that serve what the release list does not vouch for. Whatever a host serves, nothing
// of an archive that failed its hash (or that the extraction refused) reaches the install folder:
// each row compares the whole install folder after the run with the folder before it and the
// release, not only the listed files.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "down/include/nn_follow.h"
#include "tests/support/skip.h"
#include "tests/workflow/extract_fixtures.h"
#include "tests/workflow/pipeline_fixture.h"
#include "workflow/extract_archive.h"
#include "workflow/progress_display.h"
#include "workflow/seven_zip_callbacks.h"

namespace orvex {
namespace {

// Another build of the game: other bytes in the same files, and files the release does not have.
const Release& AnotherBuild() {
    static const Release release(release::GameSpec{{70'000, 90'000, 5, 30'000, 20'000}, 2});
    return release;
}

std::string RandomText(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(gen());
    }
    return bytes;
}

// Every entry under root, its download folder aside: a file with its bytes, a folder (a trailing '/')
// with nothing.
std::map<std::string, std::string> FolderContents(const std::string& root) {
    std::map<std::string, std::string> contents;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
         it.increment(error)) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (relative == "tmp_download") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink(error)) {
            contents[relative] = "<link>";
        } else if (it->is_directory(error)) {
            contents[relative + "/"] = "";
        } else {
            contents[relative] = test::ReadFile(it->path().string());
        }
    }
    return contents;
}

// The release's files as the install folder must hold them: the game's tree and the packages.
std::map<std::string, std::string> ListedFiles(const Release& release) {
    std::map<std::string, std::string> listed = FolderContents(release.game.path());
    for (auto it = listed.begin(); it != listed.end();) {
        it = it->first.back() == '/' ? listed.erase(it) : std::next(it);
    }
    for (const char* package : {"glim.pkd", "data.pkd", "glim_1.pkd", "data_1.pkd"}) {
        listed[package] = test::ReadFile(release.tree / (std::string("2/") + package));
    }
    return listed;
}

// What the install folder may hold after a run: every listed file exact (or, when the run did not
// finish, as it was before), every other file or folder one that was there before, unchanged; a
// folder the release needs. Returns what breaks that.
std::vector<std::string> ForeignEntries(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after,
                                        const std::map<std::string, std::string>& listed, bool finished) {
    std::vector<std::string> problems;
    const auto unchanged = [&before](const std::string& path, const std::string& bytes) {
        const auto old = before.find(path);
        return old != before.end() && old->second == bytes;
    };
    for (const auto& [path, bytes] : after) {
        if (path.back() == '/') {
            const bool needed = std::any_of(listed.begin(), listed.end(), [&](const auto& entry) {
                return entry.first.rfind(path, 0) == 0;
            });
            if (!needed && !unchanged(path, bytes)) {
                problems.push_back("foreign folder " + path);
            }
            continue;
        }
        const auto release = listed.find(path);
        const bool packageTemporary = std::any_of(listed.begin(), listed.end(), [&path](const auto& entry) {
            return entry.first.find('/') == std::string::npos && path.rfind(entry.first + ".bv", 0) == 0;
        });
        if (!finished && packageTemporary) {
            continue;  // a package's transfer stopped with the run; the packages are verified apart
        }
        if (release != listed.end()) {
            if (bytes != release->second && (finished || !unchanged(path, bytes))) {
                problems.push_back("listed file with other bytes " + path);
            }
        } else if (!unchanged(path, bytes)) {
            problems.push_back("foreign file " + path);
        }
    }
    if (finished) {
        for (const auto& [path, bytes] : listed) {
            if (after.count(path) == 0) {
                problems.push_back("missing " + path);
            }
        }
    }
    return problems;
}

// Writes archive (a 7z of items) on the host and lists it with its own hash and size, so that it
// passes the hash and only the extraction can refuse it.
void ServeListedArchive(Host& host, const std::vector<test::FixtureItem>& items) {
    const std::string archive = host.root / "1/aldmoor.7z";
    ASSERT_TRUE(test::Write7z(archive, items));
    std::string list;
    for (auto line : SmallRelease().lines) {
        if (line.name == "aldmoor.7z") {
            line.hash = FileHash(archive);
            line.size = FileSize32(archive);
        }
        list += release::FormatListLine(line);
    }
    ASSERT_TRUE(test::WriteFile(host.root / "1000/checkdownloadlist.dat", list));
}

void ServeAnotherBuild(Host& host) {
    fs::copy_file(AnotherBuild().tree / "1/aldmoor.7z", host.root / "1/aldmoor.7z",
                  fs::copy_options::overwrite_existing);
}

// Folder items where the release has files, in an archive big enough to arrive in pieces.
std::vector<test::FixtureItem> FolderWhereAFileBelongs() {
    return {{"play.exe/inside.bin", RandomText(150'000, 7)}, {"x.ico/", "", test::FixtureItem::kFolder}};
}

struct HostileRow {
    const char* name;
    bool goodInstallBefore;  // the folder holds the release and a file of the user's
    std::function<void(Host& first, Host& second)> serve;
    enum class End { kInstalled, kBothRefused, kGaveUp } end;
    std::vector<std::string> errors;  // the error types of the run; not compared when empty
    bool swapMidTransfer = false;     // the first host's archive becomes another build's while it goes
    bool mendAndContinue = false;     // then both hosts serve the release and Continue installs it
};

class HostileHosts : public Pipeline, public ::testing::WithParamInterface<HostileRow> {};

TEST_P(HostileHosts, NothingUnverifiedReachesTheInstallFolder) {
    const HostileRow& row = GetParam();
    ASSERT_TRUE(AnotherBuild().ok) << AnotherBuild().error;
    // The archive arrives in pieces and is unpacked while it arrives.
    ScopedEnv threshold("ORVEX_PIECES_THRESHOLD", "32768");
    // Small pieces for the swap: the pieces asked for after it come from the other file.
    ScopedEnv pieceSize("ORVEX_PIECES_SIZE", std::to_string(row.swapMidTransfer ? 16 * 1024 : 64 * 1024));
    UseHosts(SmallRelease(), row.swapMidTransfer ? "60k" : "300k");
    if (row.serve) {
        row.serve(first, second);
    }
    ASSERT_TRUE(MakeDirectories(installDir));
    if (row.goodInstallBefore) {
        fs::copy(SmallRelease().game.path(), installDir, fs::copy_options::recursive);
        for (const char* package : {"glim.pkd", "data.pkd", "glim_1.pkd", "data_1.pkd"}) {
            fs::copy_file(SmallRelease().tree / (std::string("2/") + package), installDir + package);
        }
        ASSERT_TRUE(MakeDirectories(installDir + "saves"));
        ASSERT_TRUE(test::WriteFile(installDir + "saves/mine.txt", "the user's"));
    }
    const auto before = FolderContents(installDir);
    const auto listed = ListedFiles(SmallRelease());

    dlg.OnInstall();
    if (row.swapMidTransfer) {
        const std::string partial = installDir + "tmp_download/aldmoor.7z.bv!";
        // The transfer's own account: the piece record on disk lags behind it.
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::shared_ptr<PieceRanges> ranges = FindPieceRanges(partial);
                return ranges && ranges->BytesPresent() > 32 * 1024;
            },
            30000));
        const std::string served = first.root / "1/aldmoor.7z";
        fs::remove(served);
        ServeAnotherBuild(first);
    }
    switch (row.end) {
        case HostileRow::End::kInstalled:
            ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
            break;
        case HostileRow::End::kBothRefused:
            ASSERT_TRUE(WaitUntil(
                [&] {
                    return dlg.m_phaseState.load() == WorkflowState::Paused && ErrorTypes().size() >= 2 &&
                           !Busy();
                },
                60000))
                << ::testing::PrintToString(ErrorTypes());
            break;
        case HostileRow::End::kGaveUp:
            ASSERT_TRUE(WaitGaveUp()) << ::testing::PrintToString(ErrorTypes());
            break;
    }
    dlg.WaitForWorkers();
    Drain();
    const bool finished = row.end == HostileRow::End::kInstalled;
    EXPECT_EQ(ForeignEntries(before, FolderContents(installDir), listed, finished),
              std::vector<std::string>{});
    if (!row.errors.empty()) {
        EXPECT_EQ(ErrorTypes(), row.errors);
    }
    std::printf("%s: errors %s\n", row.name, ::testing::PrintToString(ErrorTypes()).c_str());
    if (finished) {
        ExpectGameInstalled(SmallRelease());
    } else {
        EXPECT_FALSE(fs::exists(installDir + "tmp_download/staging")) << "the refused tree stays";
        EXPECT_NE(view.Text(ctl::kStatusLabel), "");
    }
    if (row.end == HostileRow::End::kBothRefused) {
        // Each host was asked once (the archive's first piece once): one whose archive failed is not
        // asked again. The heal's look at the archive's start header (its first 32 bytes, refused
        // for another build's index) is no transfer of the archive.
        const auto starts = [](const Host& host) {
            const auto gets = host.Gets("aldmoor.7z");
            return std::count_if(gets.begin(), gets.end(), [](const test::NginxAccess& get) {
                return get.range.empty() ||
                       (get.range.rfind("bytes=0-", 0) == 0 && get.range != "bytes=0-31");
            });
        };
        EXPECT_EQ(starts(first), 1);
        EXPECT_EQ(starts(second), 1);
    }
    if (!row.mendAndContinue) {
        return;
    }
    for (Host* host : {&first, &second}) {
        host->Serve(SmallRelease());
    }
    dlg.OnContinue();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    Drain();
    EXPECT_EQ(ForeignEntries(before, FolderContents(installDir), listed, true), std::vector<std::string>{});
    ExpectGameInstalled(SmallRelease());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileHosts,
    ::testing::Values(
        // The installed folder is checked against the index the list vouches for, which only the
        // second host serves: found whole, nothing of the other build is fetched (no error).
        HostileRow{"another_build_on_the_first_host_over_a_good_install",
                   true,
                   [](Host& first, Host&) { ServeAnotherBuild(first); },
                   HostileRow::End::kInstalled,
                   {}},
        HostileRow{"another_build_on_both_hosts_over_a_good_install",
                   true,
                   [](Host& first, Host& second) {
                       ServeAnotherBuild(first);
                       ServeAnotherBuild(second);
                   },
                   HostileRow::End::kBothRefused,
                   {"33", "33"},
                   false,
                   true},
        HostileRow{"file_swapped_mid_transfer", false, nullptr, HostileRow::End::kInstalled, {}, true},
        HostileRow{"refused_archive_makes_a_folder_where_a_file_belongs",
                   false,
                   [](Host& first, Host& second) {
                       for (Host* host : {&first, &second}) {
                           ASSERT_TRUE(test::Write7z(host->root / "1/aldmoor.7z", FolderWhereAFileBelongs()));
                       }
                   },
                   HostileRow::End::kBothRefused,
                   {"33", "33"},
                   false,
                   true},
        HostileRow{"first_host_refuses_and_the_second_serves_another_build",
                   true,
                   [](Host& first, Host& second) {
                       first.nginx = std::make_unique<test::Nginx>(std::vector<NginxServer>{
                           NginxServer::Http(first.root.path()),
                           NginxServer::Https(first.root.path()).WithExtra("location /1/ { return 503; }")});
                       ASSERT_TRUE(first.nginx->ok()) << first.nginx->error();
                       ServeAnotherBuild(second);
                   },
                   HostileRow::End::kGaveUp,
                   {}},
        HostileRow{"item_aiming_into_the_download_folder", false,
                   [](Host& first, Host& second) {
                       for (Host* host : {&first, &second}) {
                           ServeListedArchive(*host, {{"play.exe", RandomText(100'000, 3)},
                                                      {"tmp_download/aldmoor.7z", "planted"},
                                                      {"tmp_download/staging/x.ico", "planted"}});
                       }
                   },
                   HostileRow::End::kGaveUp, std::vector<std::string>(6, "41")}),
    [](const ::testing::TestParamInfo<HostileRow>& info) { return std::string(info.param.name); });

// A close that fails (ENOSPC, EDQUOT on network file systems) loses an extracted file's last bytes:
// the folder's failure, not the archive's. The verified archive stays, the folder is named, and
// Continue unpacks it again without fetching it.
int CloseOverQuota(int fd) {
    ::close(fd);
    errno = EDQUOT;
    return -1;
}

struct ScopedCloseSeam {
    explicit ScopedCloseSeam(ExtractCloseFunction close) { SetExtractCloseForTest(close); }
    ~ScopedCloseSeam() { SetExtractCloseForTest(nullptr); }
    ScopedCloseSeam(const ScopedCloseSeam&) = delete;
    ScopedCloseSeam& operator=(const ScopedCloseSeam&) = delete;
};

TEST_F(Pipeline, FailingCloseKeepsTheArchiveAndNamesTheFolder) {
    UseHosts(SmallRelease());
    {
        const ScopedCloseSeam seam(CloseOverQuota);
        dlg.OnInstall();
        ASSERT_TRUE(WaitUntil(
            [&] {
                return dlg.m_extractObstacle.load() && dlg.m_phaseState.load() == WorkflowState::Paused &&
                       !Busy();
            },
            60000))
            << ::testing::PrintToString(ErrorTypes()) << view.Text(ctl::kStatusLabel);
        dlg.WaitForWorkers();
    }
    EXPECT_EQ(ErrorTypes(), std::vector<std::string>{"41"});
    EXPECT_TRUE(FileExists(installDir + "tmp_download/aldmoor.7z"));
    const std::string status = view.Text(ctl::kStatusLabel);
    EXPECT_EQ(status.rfind(ExtractObstacleStatusText(installDir), 0), 0u) << status;
    EXPECT_NE(status.find("无法写入"), std::string::npos) << status;
    // Nothing of the tree: it was staged, never in the install folder, and the staging tree is gone.
    for (const char* path : {"play.exe", "data", "tmp_download/staging"}) {
        EXPECT_FALSE(fs::exists(installDir + path)) << path;
    }

    dlg.OnContinue();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    EXPECT_EQ(first.Gets("aldmoor.7z").size() + second.Gets("aldmoor.7z").size(), 1u);
    ExpectGameInstalled(SmallRelease());
}

// A download folder that takes no write (here a read-only mount; as well a full disk or a quota) is
// the folder's failure: the transfer that failed on it pauses with the folder named, instead of
// restarting against the same folder until "网络错误".
TEST_F(Pipeline, UnwritableDownloadFolderPausesWithTheFolderNamed) {
    if (::geteuid() != 0) {
        ORVEX_SKIP_WITHOUT("a read-only mount needs root");
    }
    const std::string download = installDir + "tmp_download";
    ASSERT_TRUE(MakeDirectories(download));
    dlg.m_installDir.Set(installDir);
    EXPECT_EQ(LocalWriteError(download), 0);
    EXPECT_FALSE(dlg.StopIfFolderUnwritable(download));
    if (::mount(download.c_str(), download.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ORVEX_SKIP_WITHOUT("cannot bind-mount here");
    }
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{download};
    ASSERT_EQ(::mount(nullptr, download.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(LocalWriteError(download), EROFS);
    EXPECT_TRUE(dlg.StopIfFolderUnwritable(download));
    EXPECT_EQ(dlg.m_phaseState.load(), WorkflowState::Paused);
    EXPECT_TRUE(dlg.m_extractObstacle.load());
    const std::string status = view.Text(ctl::kStatusLabel);
    EXPECT_NE(status.find(installDir.substr(0, installDir.size() - 1)), std::string::npos) << status;
    EXPECT_EQ(status.find("网络错误"), std::string::npos) << status;
}

// A run killed while it moved the staged tree into place: some files moved, the rest still staged,
// and a staging tree of whatever an earlier extraction wrote. The rerun finds the archive whole,
// checks it and unpacks it again into a fresh staging tree: nothing staged before its hash passed
// reaches the install folder, and nothing is fetched again.
TEST_F(Pipeline, RerunAfterAnInterruptedCommitUnpacksAgainAndTrustsNoStagedLeftover) {
    UseHosts(SmallRelease());
    const std::string download = installDir + "tmp_download/";
    const std::string staging = download + "staging/";
    ASSERT_TRUE(MakeDirectories(staging + "data/0"));
    ASSERT_TRUE(MakeDirectories(installDir + "data/0"));
    fs::copy_file(first.root / "1/aldmoor.7z", download + "aldmoor.7z");
    // Moved before the kill: the release's own bytes.
    fs::copy_file(SmallRelease().game / "play.exe", installDir + "play.exe");
    // Still staged, by an extraction of some other archive.
    ASSERT_TRUE(test::WriteFile(staging + "data/0/0.bin", "not the release's"));
    ASSERT_TRUE(test::WriteFile(staging + "data/0/9.bin", "not the release's"));
    ASSERT_TRUE(MakeDirectories(staging + "x.ico"));
    const auto before = FolderContents(installDir);

    dlg.OnInstall();
    ASSERT_TRUE(WaitFinished()) << ::testing::PrintToString(ErrorTypes());
    dlg.WaitForWorkers();
    Drain();
    EXPECT_TRUE(ErrorTypes().empty()) << ::testing::PrintToString(ErrorTypes());
    EXPECT_EQ(ForeignEntries(before, FolderContents(installDir), ListedFiles(SmallRelease()), true),
              std::vector<std::string>{});
    ExpectGameInstalled(SmallRelease());
    for (const auto& get : first.Gets("aldmoor.7z")) {
        EXPECT_EQ(get.bytesSent, 0) << get.status << " " << get.range;
    }
}

}  // namespace
}  // namespace orvex
