// The commit of a staged tree into an install folder: what is in the install folder's way, and what
// the commit does about it. Each row plants something in the install folder, commits a small staged
// tree and checks what is where afterwards; a refused commit names the place and writes nothing
// through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "workflow/staging_tree.h"

namespace orvex {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct CommitRow {
    const char* name;
    // Plants in the install folder (install ends with '/'; elsewhere is a folder outside it).
    std::function<bool(const std::string& install, const std::string& elsewhere)> plant;
    const char* failedAt;  // relative to the install folder; null when the commit goes through
};

class StagingCommit : public ::testing::TestWithParam<CommitRow> {};

TEST_P(StagingCommit, EveryStagedFileInPlaceOrTheObstacleNamed) {
    const CommitRow& row = GetParam();
    TempDir home;
    TempDir elsewhere;
    const std::string install = home / "Aldmoor/";
    const std::string download = install + "tmp_download";
    const std::string staging = StagingFolderFor(download);
    ASSERT_TRUE(MakeDirectories(install + "saves"));
    ASSERT_TRUE(WriteFile(install + "saves/mine.txt", "the user's"));
    ASSERT_TRUE(ResetStagingTree(staging));
    ASSERT_TRUE(MakeDirectories(staging + "data/0"));
    ASSERT_TRUE(WriteFile(staging + "play.exe", "new play"));
    ASSERT_TRUE(WriteFile(staging + "data/0/0.bin", "new data"));
    ASSERT_TRUE(MakeDirectories(staging + "empty"));
    const ino_t staged = Inode(staging + "data/0/0.bin");
    if (row.plant) {
        ASSERT_TRUE(row.plant(install, elsewhere.path()));
    }

    const CommitResult result = CommitStagingTree(staging, install, download);
    EXPECT_EQ(ReadFile(install + "saves/mine.txt"), "the user's");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "written through a link";
    if (row.failedAt != nullptr) {
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.failedPath, install + row.failedAt);
        return;
    }
    ASSERT_TRUE(result.ok) << result.failedPath << " " << result.error;
    EXPECT_EQ(result.files, 2u);
    EXPECT_EQ(ReadFile(install + "play.exe"), "new play");
    EXPECT_EQ(ReadFile(install + "data/0/0.bin"), "new data");
    EXPECT_EQ(Inode(install + "data/0/0.bin"), staged) << "moved, not copied";
    EXPECT_TRUE(std::filesystem::is_directory(install + "empty"));
    // Only the staging folder itself is left, empty.
    EXPECT_TRUE(std::filesystem::is_empty(staging));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StagingCommit,
    ::testing::Values(CommitRow{"fresh_folder", nullptr, nullptr},
                      CommitRow{"replaces_the_files_in_place",
                                [](const std::string& install, const std::string&) {
                                    return MakeDirectories(install + "data/0") &&
                                           WriteFile(install + "play.exe", "old") &&
                                           WriteFile(install + "data/0/0.bin", "old") &&
                                           ::chmod((install + "play.exe").c_str(), 0444) == 0;
                                },
                                nullptr},
                      CommitRow{"an_empty_folder_where_a_file_goes_gives_way",
                                [](const std::string& install, const std::string&) {
                                    return MakeDirectories(install + "play.exe");
                                },
                                nullptr},
                      CommitRow{"a_link_where_a_file_goes_is_replaced_not_followed",
                                [](const std::string& install, const std::string& elsewhere) {
                                    return ::symlink((elsewhere + "target").c_str(),
                                                     (install + "play.exe").c_str()) == 0;
                                },
                                nullptr},
                      CommitRow{"a_folder_with_content_where_a_file_goes",
                                [](const std::string& install, const std::string&) {
                                    return MakeDirectories(install + "play.exe") &&
                                           WriteFile(install + "play.exe/x", "kept");
                                },
                                "play.exe"},
                      CommitRow{"a_file_where_a_folder_goes",
                                [](const std::string& install, const std::string&) {
                                    return WriteFile(install + "data", "a file");
                                },
                                "data/"},
                      CommitRow{"a_link_where_a_folder_goes",
                                [](const std::string& install, const std::string& elsewhere) {
                                    return ::symlink(elsewhere.c_str(), (install + "data").c_str()) == 0;
                                },
                                "data/"}),
    [](const ::testing::TestParamInfo<CommitRow>& info) { return std::string(info.param.name); });

// A staged folder that is the download folder itself in the install folder is never moved into it
// (the extraction refuses such items; the commit does not rely on that).
TEST(StagingCommitGuard, NothingGoesIntoTheDownloadFolder) {
    TempDir home;
    const std::string install = home / "Aldmoor/";
    const std::string download = install + "tmp_download";
    const std::string staging = StagingFolderFor(download);
    ASSERT_TRUE(ResetStagingTree(staging));
    ASSERT_TRUE(MakeDirectories(staging + "tmp_download"));
    ASSERT_TRUE(WriteFile(staging + "tmp_download/aldmoor.7z", "planted"));
    const CommitResult result = CommitStagingTree(staging, install, download);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failedPath, install + "tmp_download/");
    EXPECT_FALSE(std::filesystem::exists(download + "/aldmoor.7z"));
}

// What an earlier extraction left in the staging folder is gone before the next one writes there.
TEST(StagingCommitGuard, ResetLeavesAnEmptyStagingFolder) {
    TempDir home;
    const std::string staging = StagingFolderFor(home / "tmp_download");
    ASSERT_TRUE(MakeDirectories(staging + "play.exe"));
    ASSERT_TRUE(WriteFile(staging + "play.exe/inside.bin", "left over"));
    ASSERT_TRUE(ResetStagingTree(staging));
    EXPECT_TRUE(std::filesystem::is_directory(staging));
    EXPECT_TRUE(std::filesystem::is_empty(staging));
    DiscardStagingTree(staging);
    EXPECT_FALSE(std::filesystem::exists(staging));
}

}  // namespace
}  // namespace orvex
