/*
 * Tests the platform file helpers: existence and size queries, embedded resources and scoped
 * overrides of them, writing a resource to a file, choosing a private temporary folder from
 * XDG_RUNTIME_DIR and TMPDIR, writing the web assets, the program's own folder and text
 * conversions. The temporary-folder tests change the process environment through ScopedEnv, which
 * puts each variable back when the test ends. TempDir paths end in a slash, so the tests join
 * names to them directly.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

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

// FileExists is true only for something that exists and is not a folder. A null or empty name is
// false, and the file's own permission bits do not matter.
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
    // (4 << 30) + 10 is 4294967306 bytes. Only its low 32 bits, 10, are expected from FileSize32.
    ASSERT_EQ(::ftruncate(fd, (4LL << 30) + 10), 0);  // sparse: no real 4 GiB written
    ::close(fd);
    EXPECT_EQ(FileSize32(path), 10u);
    // A missing file and a null name both give 0, the same as an empty file. FileSize64 is the
    // call that tells them apart.
    EXPECT_EQ(FileSize32(dir / "none"), 0u);
    EXPECT_EQ(FileSize32(static_cast<const char*>(nullptr)), 0u);
    // The whole size, and -1 (never a size a list could name) for what cannot be examined.
    EXPECT_EQ(FileSize64(path), (4LL << 30) + 10);
    EXPECT_EQ(FileSize64(dir / "none"), -1);
    EXPECT_EQ(FileSize64(static_cast<const char*>(nullptr)), -1);
}

TEST(Resources, OverrideAndLookup) {
    // No resource answers to this id at first, so every later answer comes from the overrides.
    EXPECT_TRUE(FindResource(99999, "XYZ").empty());
    {
        // A ScopedResource replaces the lookup for an id and type text until its scope ends. A
        // nested one hides the outer one and brings it back on leaving.
        ScopedResource r(99999, "XYZ", "hello");
        auto bytes = FindResource(99999, "XYZ");
        ASSERT_EQ(bytes.size(), 5u);
        // This reads one past size(), so the lookup must keep a zero byte after the data.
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
    // The embedded CRT resource must be more than 1000 bytes and less than 300 KiB (307200 = 300 ×
    // 1024).
    EXPECT_GT(FindResource(6085, "CRT").size(), 1000u);
    EXPECT_LT(FindResource(6085, "CRT").size(), 307200u);
}

TEST(WriteResourceToFile, Cases) {
    TempDir dir;
    // The zero byte in the middle must reach the file, so the write goes by size and not up to a
    // terminator.
    ScopedResource r(4242, "BIN", std::string("a\0b", 3));
    EXPECT_TRUE(WriteResourceToFile(4242, "BIN", dir / "out"));
    EXPECT_EQ(ReadFile(dir / "out"), std::string("a\0b", 3));
    EXPECT_FALSE(WriteResourceToFile(4243, "BIN", dir / "missing"));
    EXPECT_FALSE(FileExists(dir / "missing"));
    // A missing parent folder is a failure; the writer does not make it.
    EXPECT_FALSE(WriteResourceToFile(4242, "BIN", dir / "no-folder/out"));
}

TEST(WriteResourceToFile, LeavesAReadOnlyFileAsItWas) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes through permission bits; scripts/ordinary-user.sh runs this case as an "
                        "ordinary user";
    }
    TempDir dir;
    ScopedResource r(4242, "BIN", "new");
    ASSERT_TRUE(WriteFile(dir / "ro", "old"));
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0444), 0);
    // The failed write must leave the old content whole, not an emptied file.
    EXPECT_FALSE(WriteResourceToFile(4242, "BIN", dir / "ro"));
    EXPECT_EQ(ReadFile(dir / "ro"), "old");
}

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
public:
    // Saves any current value, including an empty one, and unsets the variable when value is null.
    // name_ keeps the caller's pointer, so the name must outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
            had_ = true;
        }
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Restores the saved value, or unsets the variable if it was absent before.
    ~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

bool OwnedPrivateFolder(const std::string& path) {
    struct stat st {};
    // lstat makes a link count as no folder. The folder must belong to the effective user and
    // carry no group or other permission bits.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

TEST(MakeTempFolder, PrivateFolderInTheRuntimeFolderSameTextTwice) {
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
    std::string a = MakeTempFolder();
    std::string b = MakeTempFolder();
    // Two calls give the same text, and the folder sits at the fixed name inside the runtime
    // folder.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, runtime.path() + "Aldmoor/");
    EXPECT_TRUE(OwnedPrivateFolder(a));
}

TEST(MakeTempFolder, WithoutARuntimeFolderAFreshPrivateOneOncePerProcess) {
    TempDir tmp;
    ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    std::string a = MakeTempFolder();
    // With no runtime folder, the result starts with TMPDIR + "Aldmoor-", and it is still the same
    // on a second call.
    EXPECT_EQ(a.rfind(tmp.path() + "Aldmoor-", 0), 0u) << a;
    EXPECT_NE(a, tmp.path() + "Aldmoor/") << "never the shared fixed name";
    EXPECT_TRUE(OwnedPrivateFolder(a));
    EXPECT_EQ(MakeTempFolder(), a) << "the page's reader finds what the writer wrote";
}

// A folder in the place of the runtime asset folder that this user does not hold alone is refused:
// the assets go to a fresh private folder instead. plant makes that folder at place.
void ExpectRefused(const std::function<void(const std::string& place, const std::string& elsewhere)>& plant) {
    TempDir runtime;
    TempDir tmp;
    TempDir elsewhere;
    ::chmod(runtime.path().c_str(), 0700);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    // place has no trailing slash because plant makes it with mkdir or symlink; the result is
    // compared with place + "/".
    const std::string place = runtime.path() + "Aldmoor";
    plant(place, elsewhere.path());
    const std::string folder = MakeTempFolder();
    // A refused place is never returned. The fallback must be a fresh private folder under TMPDIR.
    EXPECT_NE(folder, place + "/");
    EXPECT_EQ(folder.rfind(tmp.path() + "Aldmoor-", 0), 0u) << folder;
    EXPECT_TRUE(OwnedPrivateFolder(folder));
}

TEST(MakeTempFolder, RefusesAFolderOthersCanChange) {
    struct Case {
        const char* name;
        mode_t mode;
    };
    for (const Case& c : {Case{"writable by others", 0777}, Case{"writable by the group", 0770}}) {
        SCOPED_TRACE(c.name);
        ExpectRefused([&](const std::string& p, const std::string&) {
            // The folder is made with 0700 and then chmod-ed, because the umask can strip bits at
            // mkdir.
            ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        });
    }
}

TEST(MakeTempFolder, RefusesALinkToAnotherFolder) {
    ExpectRefused([](const std::string& p, const std::string& elsewhere) {
        // The link points to a private folder of this same user, and it is still refused.
        ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0);
    });
}

TEST(MakeTempFolder, RefusesAFolderOwnedByAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user; scripts/test.sh runs this case as root";
    }
    ExpectRefused([](const std::string& p, const std::string&) {
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
        // Gives the folder to a uid other than the test's.
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    });
}

// Another user made the shared fixed folder and planted a link where the agreement page goes: the
// user's own file must stay as it was.
TEST(WebAssets, PlantedLinkNeverOverwritesTheFileItNames) {
    // The page resource stands in for the one written as agreement.html.
    ScopedResource html(1059, "JS", "<html>agreement</html>");
    struct Case {
        const char* name;
        bool runtimeFolder;  // XDG_RUNTIME_DIR set and private
    };
    for (const Case& c : {Case{"shared temporary folder", false}, Case{"own runtime folder", true}}) {
        SCOPED_TRACE(c.name);
        TempDir home;
        TempDir tmp;
        TempDir runtime;
        ::chmod(runtime.path().c_str(), 0700);
        const std::string victim = home / "notes.txt";
        ASSERT_TRUE(WriteFile(victim, "the user's own words"));
        // The old fixed place in the temporary directory, open to all, and the runtime place.
        for (const std::string& folder : {tmp.path() + "Aldmoor/", runtime.path() + "Aldmoor/"}) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::symlink(victim.c_str(), (folder + "agreement.html").c_str()), 0);
        }
        ::chmod((tmp.path() + "Aldmoor").c_str(), 0777);
        ScopedEnv xdg("XDG_RUNTIME_DIR", c.runtimeFolder ? runtime.path().c_str() : nullptr);
        ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());

        const std::string folder = MakeTempFolder();
        ASSERT_FALSE(folder.empty());
        EXPECT_GE(WriteWebAssets(folder), 1);
        // In both cases the page must replace the link and must never write through it.
        EXPECT_EQ(ReadFile(victim), "the user's own words");
        struct stat st {};
        ASSERT_EQ(::lstat((folder + "agreement.html").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the page replaced the link in our own folder";
        EXPECT_EQ(ReadFile(folder + "agreement.html"), "<html>agreement</html>");
    }
    // A link at the path itself is refused, not followed.
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "victim", "keep"));
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
    // errno is cleared so the ELOOP checked below can only come from this call.
    errno = 0;
    EXPECT_FALSE(WriteResourceToFile(1059, "JS", dir / "link"));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(ReadFile(dir / "victim"), "keep");
    // An empty folder name writes nothing at all, rather than writing into the current folder.
    EXPECT_EQ(WriteWebAssets(""), 0) << "no folder: nothing written in the current folder";
}

TEST(TempDirectory, TrailingSlash) {
    ::setenv("TMPDIR", "/var/tmp", 1);
    // TMPDIR gets a trailing slash, and /tmp/ is used when it is unset.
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
    // rfind(dir, 0) == 0 is a prefix test: the executable's path starts with the folder.
    EXPECT_EQ(ExecutablePath().rfind(dir, 0), 0u);
}

TEST(Text, ConversionsAndCuts) {
    // The count is in bytes of input: only the first two are converted, and a null input gives
    // empty text.
    EXPECT_EQ(AnsiToWide("abc", 2), "ab");
    EXPECT_EQ(AnsiToWide(nullptr, 3), "");
    EXPECT_EQ(WideToAnsi(""), "");
    EXPECT_EQ(GbkToUtf8("\xC5\xE4\xD6\xC3\xCE\xC4\xBC\xFE\xB4\xED\xCE\xF3\xA3\xA1"), "配置文件错误！");
    EXPECT_EQ(Utf8ToGbk("配置"), "\xC5\xE4\xD6\xC3");
    // The cut counts characters, not bytes: two characters are six bytes of UTF-8, and a cut
    // longer than the text keeps it whole.
    EXPECT_EQ(CutToChars("配置文件", 2), "配置");
    EXPECT_EQ(CutToChars("ab", 5), "ab");
    EXPECT_TRUE(IsValidUtf8("配置"));
    // GBK bytes are not valid UTF-8, which is how text in either encoding can be told apart.
    EXPECT_FALSE(IsValidUtf8("\xC5\xE4"));
}

}  // namespace
}  // namespace orvex
