// The room a release still needs: what each file of the archive's index adds to the disk, what the
// transfers still add, and how need and free space are said.
#include "workflow/disk_need.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kUnit = 4096;

TEST(DiskNeed, NeedAndFreeShareOneUnitWithOneDecimal) {
    struct Case {
        std::uint64_t need;
        std::uint64_t free;
        const char* text;
    };
    const Case cases[] = {
        {16'500'000'000, 15'100'000'000, "需要 16.5 GB，可用 15.1 GB"},
        // The need rounds up and the free space down, each to a tenth.
        {16'400'000'001, 15'199'999'999, "需要 16.5 GB，可用 15.1 GB"},
        {1'000'000'000, 999'999'999, "需要 1.0 GB，可用 0.9 GB"},
        // Below a gigabyte of need both figures are megabytes (10^6 bytes), however much is free.
        {999'999'999, 990'000'000, "需要 1000.0 MB，可用 990.0 MB"},
        {5'200'001, 5'148'000, "需要 5.3 MB，可用 5.1 MB"},
        {5'000'000, 123'456'789'012, "需要 5.0 MB，可用 123456.7 MB"},
        {0, 0, "需要 0.0 MB，可用 0.0 MB"},
        // 64-bit figures: a need far beyond 4 GiB.
        {68'719'476'736, 21'474'836'480, "需要 68.8 GB，可用 21.4 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NeedAndFreeText(c.need, c.free), c.text) << c.need << " " << c.free;
    }
    EXPECT_EQ(DiskNeedStatusText(5'200'001, 5'148'000), "磁盘空间不足: 需要 5.3 MB，可用 5.1 MB");
    const std::string warning = DiskNeedWarningText("/mnt/games/Aldmoor/", 5'200'001, 5'148'000);
    EXPECT_NE(warning.find("/mnt/games/Aldmoor/"), std::string::npos) << warning;
    EXPECT_NE(warning.find("需要 5.3 MB，可用 5.1 MB"), std::string::npos) << warning;
}

// A need one byte above the free space never reads as equal or smaller, at any size.
TEST(DiskNeed, ANeedAboveTheFreeSpaceReadsLarger) {
    const std::uint64_t frees[] = {0,
                                   99'999,
                                   100'000,
                                   999'999,
                                   999'999'999,
                                   1'000'000'000,
                                   12'345'678'901,
                                   21'474'836'480,
                                   99'999'999'999,
                                   std::numeric_limits<std::uint64_t>::max() - 1};
    for (const std::uint64_t free : frees) {
        const std::string text = NeedAndFreeText(free + 1, free);
        const std::size_t needAt = text.find(' ') + 1;
        const std::size_t freeAt = text.find("可用 ") + std::string("可用 ").size();
        const double need = std::strtod(text.c_str() + needAt, nullptr);
        const double shown = std::strtod(text.c_str() + freeAt, nullptr);
        EXPECT_GT(need, shown) << text;
    }
}

TEST(DiskNeed, TheFreeSpaceLineShowsDecimalGigabytesRoundedDown) {
    EXPECT_EQ(FreeSpaceLineText(40'265'318'400),
              "请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 40.2 GB.");
    EXPECT_EQ(FreeSpaceLineText(14ull << 30),
              "请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 15.0 GB.");
    EXPECT_EQ(FreeSpaceLineText(std::nullopt),
              "请您预留15G存储空间用以安装《Aldmoor》. 该磁盘剩余存储空间: 0.0 GB.");
}

TEST(DiskNeed, TransfersAddTheirMissingUnits) {
    EXPECT_EQ(OnDisk(0, kUnit), 0u);
    EXPECT_EQ(OnDisk(1, kUnit), kUnit);
    EXPECT_EQ(OnDisk(kUnit, kUnit), kUnit);
    EXPECT_EQ(OnDisk(10, 0), 10u);
    EXPECT_EQ(StillToFetch(10'000, -1, kUnit), 3 * kUnit);  // nothing there
    EXPECT_EQ(StillToFetch(10'000, 0, kUnit), 3 * kUnit);
    EXPECT_EQ(StillToFetch(10'000, 5'000, kUnit), kUnit);
    EXPECT_EQ(StillToFetch(10'000, 10'000, kUnit), 0u);
    EXPECT_EQ(StillToFetch(10'000, 20'000, kUnit), 0u);  // a longer leftover is not negative room
    EXPECT_EQ(StillToFetch(0, 0, kUnit), 0u);            // not listed
    EXPECT_EQ(StillToFetch(std::int64_t{6} << 30, std::int64_t{2} << 30, kUnit), std::uint64_t{4} << 30);
}

// Each file adds its whole size, whatever stands at its place now: the staging tree holds the new
// file while the old one stays until the commit, so a folder unpacked in part needs room for both.
TEST(DiskNeed, FilesInPlaceFreeNothingBeforeTheCommit) {
    test::TempDir dir;
    const std::string out = dir / "out";
    ASSERT_TRUE(fs::create_directories(out + "/a"));
    const auto write = [&](const std::string& name, std::size_t bytes) {
        ASSERT_TRUE(test::WriteFile(out + "/" + name, std::string(bytes, 'x')));
    };
    write("same.bin", 2 * kUnit);
    write("smaller.bin", 2 * kUnit);
    write("larger.bin", 3 * kUnit);
    write("a/kept.bin", kUnit);
    write("linked.bin", 2 * kUnit);
    ASSERT_EQ(::link((out + "/linked.bin").c_str(), (dir / "other-link").c_str()), 0);
    write("target.bin", 4 * kUnit);
    ASSERT_EQ(::symlink((out + "/target.bin").c_str(), (out + "/symlink.bin").c_str()), 0);
    ASSERT_TRUE(fs::create_directories(out + "/folder.bin"));

    struct Case {
        IndexedFile file;
        std::uint64_t adds;
    };
    const Case cases[] = {
        {{"a/new.bin", 5'000}, 2 * kUnit},        // absent: its whole size, in units
        {{"same.bin", 2 * kUnit}, 2 * kUnit},     // there whole: replaced only at the commit
        {{"smaller.bin", 5 * kUnit}, 5 * kUnit},  // there in part
        {{"larger.bin", 10}, kUnit},              // a larger file in place frees nothing either
        {{"a\\kept.bin", kUnit}, kUnit},          // the archive's other separator
        {{"./a//kept.bin", kUnit}, kUnit},        // spelt loosely
        {{"linked.bin", 2 * kUnit}, 2 * kUnit},   // another link keeps its blocks
        {{"symlink.bin", 4 * kUnit}, 4 * kUnit},  // a link frees nothing, whatever it names
        {{"folder.bin", kUnit}, kUnit},           // nor does a folder
        {{"../escape.bin", 10 * kUnit}, 0},       // refused by the extraction: never written
        {{"/abs.bin", 10 * kUnit}, 0},
        {{"", 100}, kUnit},  // an unnamed item is written all the same
        {{"empty.bin", 0}, 0},
    };
    std::uint64_t sum = 0;
    std::vector<IndexedFile> all;
    for (const Case& c : cases) {
        EXPECT_EQ(BytesToPlace({c.file}, kUnit), c.adds) << c.file.path;
        sum += c.adds;
        all.push_back(c.file);
    }
    EXPECT_EQ(BytesToPlace(all, kUnit), sum);
}

TEST(DiskNeed, FirstMissingFolderIsWhatMkdirWouldMake) {
    test::TempDir dir;
    EXPECT_EQ(FirstMissingFolder(dir.path()), "");
    EXPECT_EQ(FirstMissingFolder(dir / "a/b/tmp_download"), dir / "a");
    ASSERT_TRUE(fs::create_directories(dir / "a/b"));
    EXPECT_EQ(FirstMissingFolder(dir / "a/b/tmp_download/"), dir / "a/b/tmp_download");
    EXPECT_EQ(FirstMissingFolder(dir / "a/b/"), "");
}

}  // namespace
}  // namespace orvex
