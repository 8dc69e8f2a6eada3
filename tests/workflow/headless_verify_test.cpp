// orvex-headless --verify against two loopback content hosts (nginx) serving a generated release:
// what it prints and returns for a whole folder, for each kind of damage, and for hosts that ignore
// Range; and that it fetches nothing of the archive but its index.
#include "tools/headless/verify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include "platform/files.h"
#include "platform/keystore.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/workflow/headless_child.h"
#include "tools/release-gen/release_gen.h"
#include "workflow/archive_index.h"
#include "workflow/download_list.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;

class HeadlessVerify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        release::ReleaseSpec spec;
        spec.gameFolder = game->path();
        spec.outFolder = tree->path();
        spec.level = 1;
        ready = release::GenerateGameFolder(game->path(), {}, &error) &&
                release::WriteRelease(spec, nullptr, &error);
        if (!ready)
            std::fprintf(stderr, "%s\n", error.c_str());
    }

    void SetUp() override {
        ASSERT_TRUE(ready);
        ASSERT_TRUE(test::GetTestCa().ok) << test::GetTestCa().error;
        ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1), 0);
        ASSERT_TRUE(MakeDirectories(home / "config"));
        ASSERT_TRUE(keystore::CreateKey("SOFTWARE\\Brevant"));
        for (auto* root : {&first, &second})
            fs::copy(tree->path(), root->path(), fs::copy_options::recursive);
        // The folder a finished installation leaves: the game's files as the archive holds them.
        installDir = home / "Games/Aldmoor/";
        fs::create_directories(installDir);
        fs::copy(game->path(), installDir, fs::copy_options::recursive);
    }

    // Two hosts, plain HTTP (0, 1) for the release identifier and HTTPS (2, 3) for the rest;
    // extra: directives for each HTTPS server (nginx's max_ranges 0 ignores Range).
    void StartHosts(const std::string& firstExtra = {}, const std::string& secondExtra = {}) {
        nginx = test::StartTwoHosts(first.path(), second.path(), firstExtra, secondExtra);
        ASSERT_TRUE(nginx->ok()) << nginx->error();
        config = test::TwoHostsConfig(*nginx);
    }

    // --verify in a child process, as the program runs it; its exit status. output holds what it
    // printed.
    int Verify() {
        const std::string configPath = home / "config.ini";
        EXPECT_TRUE(test::WriteFile(configPath, config));
        headless::VerifyOptions options;
        options.configPath = configPath;
        options.installDir = installDir;
        return test::RunVerifyInChild(options, home / "out.txt", &output);
    }

    std::vector<std::string> Lines(const std::string& prefix) const {
        return test::LinesStartingWith(output, prefix);
    }
    // What the HTTPS server asked for the archive was sent.
    std::vector<test::NginxAccess> ArchiveGets(std::size_t server) const {
        std::vector<test::NginxAccess> gets;
        for (const auto& access : nginx->Accesses(server))
            if (access.uri.find(kArchiveName) != std::string::npos)
                gets.push_back(access);
        return gets;
    }
    std::uint64_t ArchiveSize() const { return fs::file_size(tree->path() + "1/" + kArchiveName); }
    // The install folder is as it was: nothing of the check's own is left in it.
    void ExpectNothingLeft() const { EXPECT_FALSE(fs::exists(installDir + "tmp_download")) << output; }

    static inline std::unique_ptr<test::TempDir> game = std::make_unique<test::TempDir>();
    static inline std::unique_ptr<test::TempDir> tree = std::make_unique<test::TempDir>();
    static inline bool ready = false;

    test::TempDir home;
    test::TempDir first;
    test::TempDir second;
    test::ScopedTestCaTrust trust;
    std::unique_ptr<test::Nginx> nginx;
    std::string config;
    std::string installDir;
    std::string output;
};

TEST_F(HeadlessVerify, AWholeFolderFetchesOnlyTheIndexBesidesTheLists) {
    StartHosts();
    ASSERT_EQ(Verify(), 0) << output;
    EXPECT_TRUE(Lines("damaged:").empty()) << output;
    ASSERT_EQ(Lines("verify: whole").size(), 1u) << output;
    // The start header, the packed header and the end header: three ranges, each answered 206.
    const auto gets = nginx->WaitForAccesses(2, 4);
    const auto archive = ArchiveGets(2);
    ASSERT_EQ(archive.size(), 3u) << output;
    std::int64_t sent = 0;
    for (const auto& get : archive) {
        EXPECT_EQ(get.status, 206) << get.range;
        EXPECT_FALSE(get.range.empty());
        sent += get.bytesSent;
    }
    EXPECT_EQ(archive[0].range, "bytes=0-31");
    EXPECT_LT(sent, 4096) << "of " << ArchiveSize();
    // Besides the archive's ranges, only the list.
    for (const auto& get : gets) {
        if (get.uri.find(kArchiveName) == std::string::npos) {
            EXPECT_NE(get.uri.find(kListFile), std::string::npos) << get.uri;
        }
    }
    EXPECT_TRUE(ArchiveGets(3).empty());
    ExpectNothingLeft();
}

TEST_F(HeadlessVerify, EachDamageIsReportedAndExtraFilesAreNot) {
    StartHosts();
    const struct {
        const char* name;
        std::function<void(const std::string&)> damage;
        std::vector<std::string> lines;  // expected "damaged:" lines
    } cases[] = {
        {"a flipped byte",
         [](const std::string& root) {
             std::fstream f(root + "data/0/1.bin", std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(5000);
             const char c = static_cast<char>(f.get());
             f.seekp(5000);
             f.put(static_cast<char>(c ^ 0x20));
         },
         {"damaged: data/0/1.bin: crc"}},
        {"a truncated file",
         [](const std::string& root) { fs::resize_file(root + "play.exe", 5); },
         {"damaged: play.exe: size"}},
        {"a deleted file",
         [](const std::string& root) { fs::remove(root + "data/0/0.bin"); },
         {"damaged: data/0/0.bin: missing"}},
        {"an extra user file",
         [](const std::string& root) { test::WriteFile(root + "data/0/mine.txt", "mine"); },
         {}},
        {"three at once",
         [](const std::string& root) {
             fs::remove(root + "x.ico");
             fs::resize_file(root + "data/0/2.bin", 0);
             test::WriteFile(root + "notes.txt", "mine");
         },
         {"damaged: data/0/2.bin: size", "damaged: x.ico: missing"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(installDir);
        fs::create_directories(installDir);
        fs::copy(game->path(), installDir, fs::copy_options::recursive);
        c.damage(installDir);
        const int status = Verify();
        EXPECT_EQ(Lines("damaged:"), c.lines) << c.name << "\n" << output;
        if (c.lines.empty()) {
            EXPECT_EQ(status, 0) << c.name << "\n" << output;
            EXPECT_TRUE(fs::exists(installDir + "data/0/mine.txt")) << c.name;
            continue;
        }
        EXPECT_EQ(status, headless::kVerifyDamaged) << c.name << "\n" << output;
        // "verify: N of M items damaged, in B of T blocks; a heal fetches X MB (Y bytes, P%) of ..."
        const auto summary = Lines("verify: ");
        ASSERT_EQ(summary.size(), 1u) << c.name << "\n" << output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            summary[0], m,
            std::regex(
                R"(^verify: (\d+) of \d+ items damaged, in (\d+) of (\d+) blocks; a heal fetches .* \((\d+) bytes)")))
            << summary[0];
        EXPECT_EQ(std::stoul(m[1]), c.lines.size()) << summary[0];
        EXPECT_GE(std::stoul(m[2]), 1u) << summary[0];
        EXPECT_GT(std::stoull(m[4]), 0u) << summary[0];
        EXPECT_LT(std::stoull(m[4]), ArchiveSize()) << summary[0];
        ExpectNothingLeft();
    }
    // No transfer of the archive as a whole, whatever the damage.
    for (const auto& get : ArchiveGets(2))
        EXPECT_EQ(get.status, 206) << get.range;
}

// A host that ignores Range would send the whole archive for its index: the check takes the
// second host's ranges, and with no host that serves ranges refuses, fetching nothing more, and
// says what an ordinary run does instead.
TEST_F(HeadlessVerify, HostsThatIgnoreRange) {
    StartHosts("    max_ranges 0;");
    fs::remove(installDir + "s.ico");
    EXPECT_EQ(Verify(), headless::kVerifyDamaged) << output;
    EXPECT_EQ(Lines("damaged:"), std::vector<std::string>{"damaged: s.ico: missing"}) << output;
    const auto refused = ArchiveGets(2);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 200);
    EXPECT_EQ(ArchiveGets(3).size(), 3u);

    nginx.reset();
    StartHosts("    max_ranges 0;", "    max_ranges 0;");
    EXPECT_EQ(Verify(), headless::kVerifyNoIndex) << output;
    EXPECT_NE(output.find("do not serve parts of the archive (Range)"), std::string::npos) << output;
    EXPECT_TRUE(Lines("damaged:").empty()) << output;
    for (std::size_t server : {2u, 3u}) {
        const auto gets = ArchiveGets(server);
        ASSERT_EQ(gets.size(), 1u) << server;
        EXPECT_EQ(gets[0].status, 200);
    }
    ExpectNothingLeft();
}

// A release whose archive is not what the list's size says: the index lies beyond it.
TEST_F(HeadlessVerify, AnIndexBeyondTheListsSizeIsRefused) {
    for (auto* root : {&first, &second}) {
        const std::string archive = root->path() + "1/" + kArchiveName;
        // 64 bytes more before the end header, and the start header (with its CRC) says so: a sound
        // archive, longer than the list says.
        std::string bytes = test::ReadFile(archive);
        std::uint64_t offset = 0;
        for (int i = 7; i >= 0; --i)
            offset = (offset << 8) | static_cast<unsigned char>(bytes[12 + i]);
        bytes.insert(32 + offset, 64, 'x');
        offset += 64;
        for (int i = 0; i < 8; ++i)
            bytes[12 + i] = static_cast<char>(offset >> (8 * i));
        const std::uint32_t crc = Crc32(0, bytes.data() + 12, 20);
        for (int i = 0; i < 4; ++i)
            bytes[8 + i] = static_cast<char>(crc >> (8 * i));
        ASSERT_TRUE(test::WriteFile(archive, bytes));
    }
    StartHosts();
    EXPECT_EQ(Verify(), headless::kVerifyNoIndex) << output;
    EXPECT_NE(output.find("beyond the size the release list gives"), std::string::npos) << output;
    EXPECT_TRUE(Lines("damaged:").empty()) << output;
    ExpectNothingLeft();
}

}  // namespace
}  // namespace orvex
