#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/resources.h"
#include "platform/text.h"
#include "tests/support/scoped_resource.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using test::ReadFile;
using test::ScopedResource;
using test::TempDir;
using test::WriteFile;

TEST(FileExists, Cases) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "f", "x"));
    EXPECT_TRUE(FileExists(dir / "f"));
    EXPECT_FALSE(FileExists(dir / "none"));
    EXPECT_FALSE(FileExists(""));
    EXPECT_FALSE(FileExists(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(FileExists(dir.path()));  // a folder is not a file
    ASSERT_EQ(::chmod((dir / "f").c_str(), 0), 0);
    EXPECT_TRUE(FileExists(dir / "f"));  // no access right is needed to exist
}

TEST(FileSize32, LowBitsOfLargeFile) {
    TempDir dir;
    std::string path = dir / "big";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (4LL << 30) + 10), 0);  // sparse: no real 4 GiB written
    ::close(fd);
    EXPECT_EQ(FileSize32(path), 10u);
    EXPECT_EQ(FileSize32(dir / "none"), 0u);
    EXPECT_EQ(FileSize32(static_cast<const char*>(nullptr)), 0u);
}

TEST(Resources, OverrideAndLookup) {
    EXPECT_TRUE(FindResource(99999, "XYZ").empty());
    {
        ScopedResource r(99999, "XYZ", "hello");
        auto bytes = FindResource(99999, "XYZ");
        ASSERT_EQ(bytes.size(), 5u);
        EXPECT_EQ(bytes.data()[5], 0);                    // followed by a zero byte
        EXPECT_TRUE(FindResource(99999, "xyz").empty());  // type texts are exact
        {
            ScopedResource inner(99999, "XYZ", "inner");
            EXPECT_EQ(ResourceText(99999, "XYZ"), "inner");
        }
        EXPECT_EQ(ResourceText(99999, "XYZ"), "hello");
    }
    EXPECT_TRUE(FindResource(99999, "XYZ").empty());
}

TEST(Resources, ProductSetIsEmbedded) {
    EXPECT_FALSE(FindResource(172, "INI").empty());
    EXPECT_GT(FindResource(6085, "CRT").size(), 1000u);
    EXPECT_LT(FindResource(6085, "CRT").size(), 307200u);
}

TEST(WriteResourceToFile, Cases) {
    TempDir dir;
    ScopedResource r(4242, "BIN", std::string("a\0b", 3));
    EXPECT_TRUE(WriteResourceToFile(4242, "BIN", dir / "out"));
    EXPECT_EQ(ReadFile(dir / "out"), std::string("a\0b", 3));
    EXPECT_FALSE(WriteResourceToFile(4243, "BIN", dir / "missing"));
    EXPECT_FALSE(FileExists(dir / "missing"));
    EXPECT_FALSE(WriteResourceToFile(4242, "BIN", dir / "no-folder/out"));

    if (::geteuid() != 0) {  // root writes through permission bits
        ASSERT_TRUE(WriteFile(dir / "ro", "old"));
        ::chmod((dir / "ro").c_str(), 0444);
        EXPECT_FALSE(WriteResourceToFile(4242, "BIN", dir / "ro"));
        EXPECT_EQ(ReadFile(dir / "ro"), "old");
    }
}

TEST(MakeTempFolder, SameTextTwiceOneFolder) {
    TempDir dir;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    std::string a = MakeTempFolder();
    std::string b = MakeTempFolder();
    ::unsetenv("TMPDIR");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, dir.path() + "Aldmoor/");
    struct stat st {};
    EXPECT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(TempDirectory, TrailingSlash) {
    ::setenv("TMPDIR", "/var/tmp", 1);
    EXPECT_EQ(TempDirectory(), "/var/tmp/");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(TempDirectory(), "/tmp/");
}

TEST(WebAssets, WritesPresentFilesSkipsMissing) {
    TempDir dir;
    ScopedResource css(1058, "CSS", "body{}");
    ScopedResource html(1059, "JS", "<html></html>");
    // jquery files and the picture may or may not be in the product set: hide them for the test.
    ScopedResource js1(1056, "JS", "");
    ScopedResource js2(1057, "JS", "");
    ScopedResource png(6079, "PNG", "");
    EXPECT_EQ(WriteWebAssets(dir.path()), 2);
    EXPECT_EQ(ReadFile(dir / "style.css"), "body{}");
    EXPECT_EQ(ReadFile(dir / "agreement.html"), "<html></html>");
    EXPECT_FALSE(FileExists(dir / "jquery.min.js"));
}

TEST(ProgramDirectory, EndsWithSlashAndHoldsExecutable) {
    std::string dir = ProgramDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_EQ(ExecutablePath().rfind(dir, 0), 0u);
}

TEST(Text, ConversionsAndCuts) {
    EXPECT_EQ(AnsiToWide("abc", 2), "ab");
    EXPECT_EQ(AnsiToWide(nullptr, 3), "");
    EXPECT_EQ(WideToAnsi(""), "");
    EXPECT_EQ(GbkToUtf8("\xC5\xE4\xD6\xC3\xCE\xC4\xBC\xFE\xB4\xED\xCE\xF3\xA3\xA1"), "配置文件错误！");
    EXPECT_EQ(Utf8ToGbk("配置"), "\xC5\xE4\xD6\xC3");
    EXPECT_EQ(CutToChars("配置文件", 2), "配置");
    EXPECT_EQ(CutToChars("ab", 5), "ab");
    EXPECT_TRUE(IsValidUtf8("配置"));
    EXPECT_FALSE(IsValidUtf8("\xC5\xE4"));
}

}  // namespace
}  // namespace orvex
