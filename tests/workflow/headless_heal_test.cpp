// orvex-headless --heal, and its ordinary installation onto an installed folder, against two
// loopback content hosts (nginx) serving a release whose archive has many solid blocks: after each
// kind of damage the install folder must be byte for byte the release's game folder (the user's own
// files kept), with only the damaged items' blocks fetched; a heal that cannot be done must leave
// the folder exactly as it found it, and an installation that cannot heal fetches the whole archive.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "platform/files.h"
#include "platform/keystore.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/workflow/extract_fixtures.h"
#include "tests/workflow/headless_child.h"
#include "tools/headless/verify.h"
#include "tools/release-gen/release_gen.h"
#include "workflow/archive_index.h"
#include "workflow/download_list.h"
#include "workflow/install_check.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;

// Every entry under root by relative path: a file's bytes, or "<folder>".
using Tree = std::map<std::string, std::string>;

Tree Snapshot(const std::string& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).generic_string();
        tree[relative] =
            entry.is_directory() ? std::string("<folder>") : test::ReadFile(entry.path().string());
    }
    return tree;
}

// The entries of two trees that differ, for failure messages.
std::string Differences(const Tree& want, const Tree& got) {
    std::string text;
    for (const auto& [path, bytes] : want) {
        const auto found = got.find(path);
        if (found == got.end())
            text += "  missing " + path + "\n";
        else if (found->second != bytes)
            text += "  differs " + path + "\n";
    }
    for (const auto& [path, bytes] : got)
        if (want.count(path) == 0)
            text += "  extra " + path + "\n";
    return text;
}

class HeadlessHeal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        // Three hundred files over three folders, 25 to a solid block: about a dozen blocks, so a
        // heal of a few files fetches a small part of the archive.
        release::GameSpec game;
        game.dataSizes.clear();
        for (std::uint64_t i = 0; i < 300; ++i)
            game.dataSizes.push_back(3000 + (i * 7919) % 12000);
        const std::string archive = work->path() + "game.7z";
        ready = release::GenerateGameFolder(gameDir->path(), game, &error) &&
                test::Make7z(gameDir->path(), archive, {"-m0=lzma2", "-mx1", "-mf=off", "-ms=25f"});
        release::ReleaseSpec spec;
        spec.gameFolder = gameDir->path();
        spec.archiveFile = archive;
        spec.outFolder = tree->path();
        ready = ready && release::WriteRelease(spec, nullptr, &error);
        if (!ready) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return;
        }
        // The table a heal works from, read here from the whole archive.
        ArchiveIndex index;
        index.path = archive;
        index.archiveSize = fs::file_size(archive);
        ready = ReadItemTable(index, table.get(), &error);
        if (!ready)
            std::fprintf(stderr, "%s\n", error.c_str());
        const std::string bytes = test::ReadFile(archive);
        StartHeader start;
        std::vector<ByteRange> packed;
        ready = ready && ParseStartHeader(bytes.substr(0, 32), bytes.size(), &start) == IndexError::kNone &&
                ParseEndHeader(bytes.substr(start.endHeaderOffset, start.endHeaderSize), start, &packed) ==
                    IndexError::kNone;
        indexBytes = kSevenZipStartHeaderSize + start.endHeaderSize;
        for (const ByteRange& range : packed)
            indexBytes += range.size();
    }

    void SetUp() override {
        ASSERT_TRUE(ready);
        ASSERT_GE(table->blocks.size(), 8u);
        ASSERT_TRUE(test::GetTestCa().ok) << test::GetTestCa().error;
        ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1), 0);
        ASSERT_TRUE(MakeDirectories(home / "config"));
        ASSERT_TRUE(keystore::CreateKey("SOFTWARE\\Brevant"));
        installDir = home / "Games/Aldmoor/";
    }

    // Fresh host trees and a freshly installed folder.
    void Reset() {
        nginx.reset();
        for (auto* root : {&first, &second}) {
            fs::remove_all(root->path());
            fs::create_directories(root->path());
            fs::copy(tree->path(), root->path(), fs::copy_options::recursive);
        }
        fs::remove_all(installDir);
        fs::create_directories(installDir);
        fs::copy(gameDir->path(), installDir, fs::copy_options::recursive);
    }

    void StartHosts(const std::string& extra) {
        nginx = test::StartTwoHosts(first.path(), second.path(), extra, extra);
        ASSERT_TRUE(nginx->ok()) << nginx->error();
        config = test::TwoHostsConfig(*nginx);
    }

    // --heal in a child process, as the program runs it; its exit status. output holds what it
    // printed.
    int Heal() {
        const std::string configPath = home / "config.ini";
        EXPECT_TRUE(test::WriteFile(configPath, config));
        headless::VerifyOptions options;
        options.configPath = configPath;
        options.installDir = installDir;
        options.heal = true;
        return test::RunVerifyInChild(options, home / "out.txt", &output);
    }

    // The ordinary installation in a child process, as the program runs it; its exit status. output
    // holds what it printed, logged its standard error.
    int Install(const std::function<void(const std::string&, pid_t)>& watch = {}) {
        const std::string configPath = home / "config.ini";
        EXPECT_TRUE(test::WriteFile(configPath, config));
        headless::Options options;
        options.configPath = configPath;
        options.installDir = installDir;
        const int status = test::RunHeadlessInChild(options, home.path(), home / "out.txt", home / "err.txt",
                                                    &output, watch);
        logged = test::ReadFile(home / "err.txt");
        return status;
    }

    // The release's game folder and its packages: an installed folder, byte for byte.
    static Tree Installed() {
        Tree want = Snapshot(gameDir->path());
        for (const auto& entry : fs::directory_iterator(tree->path() + "2"))
            want[entry.path().filename().string()] = test::ReadFile(entry.path().string());
        return want;
    }

    // What the HTTPS hosts were asked for the archive: (status, bytes sent) per request.
    std::vector<std::pair<int, std::uint64_t>> ArchiveRequests() const {
        std::vector<std::pair<int, std::uint64_t>> requests;
        for (std::size_t server : {2u, 3u})
            for (const auto& access : nginx->Accesses(server))
                if (access.uri.find(kArchiveName) != std::string::npos)
                    requests.emplace_back(access.status, static_cast<std::uint64_t>(access.bytesSent));
        return requests;
    }

    std::vector<std::string> Lines(const std::string& prefix) const {
        return test::LinesStartingWith(output, prefix);
    }

    static const IndexItem& Item(const std::string& path) {
        for (const IndexItem& item : table->items)
            if (item.path == path)
                return item;
        ADD_FAILURE() << path << " is not in the archive";
        static const IndexItem none;
        return none;
    }
    // The packed bytes of the blocks that hold these items, and how many runs of adjacent blocks
    // (one range request each) they make.
    static std::pair<std::uint64_t, std::size_t> BlockBytes(const std::vector<std::string>& paths) {
        std::set<std::uint32_t> blocks;
        for (const std::string& path : paths)
            if (const auto block = Item(path).block)
                blocks.insert(*block);
        std::uint64_t bytes = 0;
        std::size_t runs = 0;
        std::optional<std::uint32_t> previous;
        for (std::uint32_t block : blocks) {
            bytes += table->blocks[block].size();
            if (!previous || *previous + 1 != block)
                ++runs;
            previous = block;
        }
        return {bytes, runs};
    }
    static std::vector<std::string> FilesOfBlock(std::uint32_t block) {
        std::vector<std::string> paths;
        for (const IndexItem& item : table->items)
            if (item.block == block)
                paths.push_back(item.path);
        return paths;
    }
    std::uint64_t ArchiveSize() const { return fs::file_size(tree->path() + "1/" + kArchiveName); }

    static inline std::unique_ptr<test::TempDir> gameDir = std::make_unique<test::TempDir>();
    static inline std::unique_ptr<test::TempDir> tree = std::make_unique<test::TempDir>();
    static inline std::unique_ptr<test::TempDir> work = std::make_unique<test::TempDir>();
    static inline std::unique_ptr<ItemTable> table = std::make_unique<ItemTable>();
    static inline std::uint64_t indexBytes = 0;
    static inline bool ready = false;

    test::TempDir home;
    test::TempDir first;
    test::TempDir second;
    test::ScopedTestCaTrust trust;
    std::unique_ptr<test::Nginx> nginx;
    std::string config;
    std::string installDir;
    std::string output;
    std::string logged;
};

void FlipByte(const std::string& path, std::streamoff at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at);
    const char c = static_cast<char>(f.get());
    f.seekp(at);
    f.put(static_cast<char>(c ^ 0x20));
}

TEST_F(HeadlessHeal, EachRowEndsWithTheWholeReleaseOrAnUntouchedFolder) {
    const std::uint32_t middle = static_cast<std::uint32_t>(table->blocks.size() / 2);
    const std::vector<std::string> oneBlock = FilesOfBlock(middle);
    ASSERT_GE(oneBlock.size(), 2u);
    const struct Row {
        const char* name;
        std::string hostExtra;                               // directives of both HTTPS servers
        std::function<void(const std::string&)> damage;      // on the install folder
        std::function<void(const std::string&)> serve = {};  // on each host's archive
        std::vector<std::string> damaged = {};               // what the heal must fetch for
        Tree extras = {};                                    // the user's files, kept as they are
        int status = 0;
        const char* says = nullptr;  // a line of the output, for the failures
    } rows[] = {
        {"a whole folder", "", [](const std::string&) {}},
        {"about 1% of the files, spread over the tree",
         "",
         [](const std::string& root) {
             FlipByte(root + "data/0/7.bin", 1000);
             fs::resize_file(root + "data/1/120.bin", 100);
             fs::remove(root + "data/2/260.bin");
         },
         {},
         {"data/0/7.bin", "data/1/120.bin", "data/2/260.bin"}},
        {"every file of one solid block deleted",
         "",
         [&](const std::string& root) {
             for (const std::string& path : oneBlock)
                 fs::remove(root + path);
         },
         {},
         oneBlock},
        {"play.exe truncated",
         "",
         [](const std::string& root) { fs::resize_file(root + "play.exe", 5); },
         {},
         {"play.exe"}},
        {"extra user files beside a deleted one",
         "",
         [](const std::string& root) {
             test::WriteFile(root + "data/0/mine.txt", "mine");
             test::WriteFile(root + "notes.txt", "notes");
             fs::remove(root + "data/0/3.bin");
         },
         {},
         {"data/0/3.bin"},
         {{"data/0/mine.txt", "mine"}, {"notes.txt", "notes"}}},
        {"hosts that ignore Range",
         "    max_ranges 0;",
         [](const std::string& root) { fs::remove(root + "data/1/150.bin"); },
         {},
         {},
         {},
         headless::kVerifyNoIndex,
         "without --heal fetches and unpacks the whole archive"},
        {"a host that serves a corrupted block",
         "",
         [](const std::string& root) {
             fs::remove(root + "data/1/150.bin");
             FlipByte(root + "data/1/151.bin", 10);
         },
         [](const std::string& archive) {
             // Every byte of the block wrong but its first: what a broken cache or disk would send.
             const ByteRange block = table->blocks[*Item("data/1/150.bin").block];
             std::string bytes = test::ReadFile(archive);
             for (std::uint64_t i = block.begin + 1; i < block.end; ++i)
                 bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
             ASSERT_TRUE(test::WriteFile(archive, bytes));
         },
         {},
         {},
         headless::kHealFailed,
         "fails its CRC"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        row.damage(installDir);
        if (row.serve)
            for (auto* root : {&first, &second})
                row.serve(root->path() + "1/" + kArchiveName);
        const Tree before = Snapshot(installDir);
        StartHosts(row.hostExtra);
        const int status = Heal();
        ASSERT_EQ(status, row.status) << output;
        const Tree after = Snapshot(installDir);
        if (row.status != 0) {
            // Nothing healed, nothing of the heal left behind.
            EXPECT_EQ(after, before) << Differences(before, after) << output;
            EXPECT_NE(output.find(row.says), std::string::npos) << output;
            EXPECT_TRUE(Lines("heal: fetched").empty()) << output;
            continue;
        }
        Tree want = Snapshot(gameDir->path());
        want.insert(row.extras.begin(), row.extras.end());
        EXPECT_EQ(after, want) << Differences(want, after) << output;

        // What the hosts sent of the archive: the index, then the damaged items' blocks.
        const auto [blockBytes, runs] = BlockBytes(row.damaged);
        nginx->WaitForAccesses(2, 1 + 3 + runs);
        std::uint64_t sent = 0;
        std::size_t gets = 0;
        for (std::size_t server : {2u, 3u}) {
            for (const auto& access : nginx->Accesses(server)) {
                if (access.uri.find(kArchiveName) == std::string::npos)
                    continue;
                EXPECT_EQ(access.status, 206) << access.range;
                sent += static_cast<std::uint64_t>(access.bytesSent);
                ++gets;
            }
        }
        EXPECT_EQ(gets, 3 + runs) << output;
        EXPECT_EQ(sent, indexBytes + blockBytes) << output;
        if (row.damaged.empty()) {
            EXPECT_EQ(Lines("verify: whole").size(), 1u) << output;
            EXPECT_TRUE(Lines("phase: heal").empty()) << output;
            continue;
        }
        const auto summary = Lines("heal: fetched ");
        ASSERT_EQ(summary.size(), 1u) << output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            summary[0], m,
            std::regex(R"(^heal: fetched (\d+) bytes \(([\d.]+)%\) of the archive's .*, (\d+) items$)")))
            << summary[0];
        EXPECT_EQ(std::stoull(m[1]), blockBytes) << summary[0];
        EXPECT_EQ(std::stoul(m[3]), row.damaged.size()) << summary[0];
        EXPECT_LT(blockBytes, ArchiveSize());
        std::fprintf(stderr, "%s: %s (index %llu bytes)\n", row.name, summary[0].c_str(),
                     static_cast<unsigned long long>(indexBytes));
    }
}

// The ordinary installation onto a folder that holds the release (or an earlier one, or a part of
// it): the folder ends byte for byte the installed release, the user's own files kept, with the
// hosts asked for the archive's index and the damaged items' blocks only; hosts that ignore Range
// get the whole archive asked for and give the same tree.
TEST_F(HeadlessHeal, InstallOntoAnInstalledFolderFetchesOnlyWhatItLacks) {
    const std::uint32_t middle = static_cast<std::uint32_t>(table->blocks.size() / 2);
    const std::vector<std::string> oneBlock = FilesOfBlock(middle);
    ASSERT_GE(oneBlock.size(), 2u);
    const struct Row {
        const char* name;
        std::string hostExtra;
        std::function<void(const std::string&)> damage;
        std::vector<std::string> damaged = {};  // what the heal fetches for; empty with whole
        bool whole = false;                     // the whole archive is fetched instead
        Tree extras = {};
    } rows[] = {
        {"a whole folder: the index only", "", [](const std::string&) {}},
        {"about 1% of the files, spread over the tree",
         "",
         [](const std::string& root) {
             FlipByte(root + "data/0/7.bin", 1000);
             fs::resize_file(root + "data/1/120.bin", 100);
             fs::remove(root + "data/2/260.bin");
         },
         {"data/0/7.bin", "data/1/120.bin", "data/2/260.bin"}},
        {"every file of one solid block deleted", "",
         [&](const std::string& root) {
             for (const std::string& path : oneBlock)
                 fs::remove(root + path);
         },
         oneBlock},
        {"play.exe truncated",
         "",
         [](const std::string& root) { fs::resize_file(root + "play.exe", 5); },
         {"play.exe"}},
        {"the previous release: files changed, one added since, one dropped since",
         "",
         [](const std::string& root) {
             for (const char* path : {"data/0/11.bin", "data/2/231.bin"})
                 FlipByte(root + path, 7);
             fs::remove(root + "data/1/199.bin");
             test::WriteFile(root + "data/1/old-only.bin", "dropped in this release");
         },
         {"data/0/11.bin", "data/2/231.bin", "data/1/199.bin"},
         false,
         {{"data/1/old-only.bin", "dropped in this release"}}},
        {"the user's own files beside a deleted one",
         "",
         [](const std::string& root) {
             test::WriteFile(root + "data/0/mine.txt", "mine");
             test::WriteFile(root + "notes.txt", "notes");
             fs::remove(root + "data/0/3.bin");
         },
         {"data/0/3.bin"},
         false,
         {{"data/0/mine.txt", "mine"}, {"notes.txt", "notes"}}},
        {"hosts that ignore Range: the whole archive",
         "    max_ranges 0;",
         [](const std::string& root) { fs::remove(root + "data/1/150.bin"); },
         {},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        row.damage(installDir);
        StartHosts(row.hostExtra);
        ASSERT_EQ(Install(), 0) << output << logged;
        Tree want = Installed();
        want.insert(row.extras.begin(), row.extras.end());
        const Tree after = Snapshot(installDir);
        EXPECT_EQ(after, want) << Differences(want, after) << output;

        if (row.whole) {
            // The index's requests were left at the first byte; the archive then came whole.
            EXPECT_NE(logged.find("heal: the whole archive instead: the hosts do not serve parts"),
                      std::string::npos)
                << logged;
            EXPECT_TRUE(Lines("heal: fetched").empty()) << output;
            std::uint64_t sent = 0;
            for (const auto& [status, bytes] : ArchiveRequests())
                sent += bytes;
            EXPECT_GE(sent, ArchiveSize()) << output;
            continue;
        }
        const auto [blockBytes, runs] = BlockBytes(row.damaged);
        nginx->WaitForAccesses(2, 3 + runs);
        std::uint64_t sent = 0;
        std::size_t gets = 0;
        for (const auto& [status, bytes] : ArchiveRequests()) {
            EXPECT_EQ(status, 206);
            sent += bytes;
            ++gets;
        }
        EXPECT_EQ(gets, 3 + runs) << output;
        EXPECT_EQ(sent, indexBytes + blockBytes) << output;
        // The window's status line during the check (too short here for a phase line).
        EXPECT_EQ(Lines("正在检查已安装的游戏文件").size(), 1u) << output;
        const auto summary = Lines("heal: fetched ");
        ASSERT_EQ(summary.size(), 1u) << output;
        EXPECT_NE(summary[0].find("fetched " + std::to_string(blockBytes) + " bytes"), std::string::npos)
            << summary[0];
        EXPECT_NE(summary[0].find(", " + std::to_string(row.damaged.size()) + " items"), std::string::npos)
            << summary[0];
        std::fprintf(stderr, "%s: %s (index %llu bytes)\n", row.name, summary[0].c_str(),
                     static_cast<unsigned long long>(indexBytes));
    }
}

// kill -9 at two moments of a heal (once the index has arrived, while the folder is checked; and
// while the blocks arrive), then the installation again: the folder ends whole and identical.
TEST_F(HeadlessHeal, AHealKilledAnywhereIsCompletedByTheNextRun) {
    const std::uint32_t middle = static_cast<std::uint32_t>(table->blocks.size() / 2);
    const std::vector<std::string> oneBlock = FilesOfBlock(middle);
    const struct Row {
        const char* name;
        std::function<bool(const test::Nginx&, const std::string&)> now;  // kill when it answers true
    } rows[] = {
        {"the index has arrived",
         [](const test::Nginx& hosts, const std::string&) {
             std::size_t archive = 0;
             for (std::size_t server : {2u, 3u})
                 for (const auto& access : hosts.Accesses(server))
                     archive += access.uri.find(kArchiveName) != std::string::npos ? 1 : 0;
             return archive >= 3;
         }},
        {"the blocks are arriving",
         [](const test::Nginx&, const std::string& printed) {
             return printed.find("phase: heal\n") != std::string::npos;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        for (const std::string& path : oneBlock)
            fs::remove(installDir + path);
        FlipByte(installDir + "play.exe", 3);
        // Slow enough for the kill to land while the blocks arrive.
        StartHosts("    limit_rate 20k;");
        bool killed = false;
        const int first = Install([&](const std::string& printed, pid_t child) {
            if (!killed && row.now(*nginx, printed)) {
                killed = ::kill(child, SIGKILL) == 0;
            }
        });
        ASSERT_TRUE(killed) << output;
        EXPECT_EQ(first, 128 + SIGKILL) << output;
        ASSERT_EQ(Install(), 0) << output << logged;
        const Tree want = Installed();
        const Tree after = Snapshot(installDir);
        EXPECT_EQ(after, want) << Differences(want, after) << output;
        EXPECT_EQ(Lines("heal: fetched ").size(), 1u) << output;
    }
}

}  // namespace
}  // namespace orvex
