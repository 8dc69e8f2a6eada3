/*
 * Builds 7z archives with the 7zz tool or the extract_fixtures helpers and runs ExtractArchive on
 * them. Standard output is captured for the per-item console lines and standard error for the
 * debug text. A RecordingSink takes the place of the progress interface and keeps every total,
 * completed count and finished path. The tests cover bytes, times and empty folders, replacing
 * what is already on disk, result codes, refusal of items that would leave the output folder,
 * SafeItemParts, and the CKv7zEctractCallback item order: Init, OpenItem, PrepareOperation, then
 * SetOperationResult.
 */
#include "workflow/extract_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/workflow/extract_fixtures.h"
#include "workflow/seven_zip_callbacks.h"

namespace orvex {
namespace {

using test::FixtureItem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The same seed always gives the same bytes, so the archive and the expected contents rebuilt from
// SampleFiles agree; each char is the low byte of one mt19937 draw.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// Keeps every callback and answers 0 each time, so the sink never stops an extraction;
// SetCompleted stores the value its pointer names.
class RecordingSink : public ISevenZipCallback {
public:
    int SetTotal(std::uint64_t total) override {
        totals.push_back(total);
        return 0;
    }
    int SetCompleted(const std::uint64_t* value) override {
        completed.push_back(*value);
        return 0;
    }
    int FileDone(const std::string& path) override {
        files.insert(path);
        return 0;
    }
    std::vector<std::uint64_t> totals;
    std::vector<std::uint64_t> completed;
    std::set<std::string> files;
};

struct SourceFile {
    std::string path;
    std::string bytes;
    time_t mtime;
};

// A game-like tree with nested folders, an empty file, a non-ASCII name and an empty folder.
std::vector<SourceFile> SampleFiles() {
    // Each file has its own modification time, so a time taken from the wrong item would show. The
    // sizes 1000, 200000, 0 and 7 ("地图\n" in UTF-8) sum to 201007, the total the sink must hear.
    return {{"play.exe", RandomBytes(1000, 1), 1600000001},
            {"data/maps/a.bin", RandomBytes(200000, 2), 1600000002},
            {"data/empty.bin", "", 1600000003},
            {"数据/地图.txt", "地图\n", 1600000004}};
}

// Writes each sample under src/, sets its access and modification times with utimensat, adds the
// empty logs folder, and packs src/ into aldmoor.7z, returning that path.
std::string MakeSampleArchive(const TempDir& dir) {
    const std::string src = dir / "src/";
    for (const SourceFile& f : SampleFiles()) {
        const std::string path = src + f.path;
        MakeDirectories(path.substr(0, path.rfind('/')));
        EXPECT_TRUE(WriteFile(path, f.bytes));
        const timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    MakeDirectories(src + "logs");
    const std::string archive = dir / "aldmoor.7z";
    EXPECT_TRUE(test::Make7z(src, archive));
    return archive;
}

// Both streams are captured before ExtractArchive runs and read back after it, since gtest returns
// only what was written in between; a null out-pointer discards that stream.
int ExtractCapturing(const std::string& out, const std::string& archive, ISevenZipCallback* sink,
                     std::string* console = nullptr, std::string* debug = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = ExtractArchive(out.c_str(), archive.c_str(), sink);
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (console)
        *console = o;
    if (debug)
        *debug = e;
    return rc;
}

TEST(ExtractArchive, WritesEveryItemWithFullPathBytesAndTime) {
    TempDir dir;
    const std::string archive = MakeSampleArchive(dir);
    const std::string out = dir / "game/";
    RecordingSink sink;
    std::string console, debug;
    ASSERT_EQ(ExtractCapturing(out, archive, &sink, &console, &debug), kExtractOk) << console;

    std::uint64_t total = 0;
    std::set<std::string> expectedDone;
    for (const SourceFile& f : SampleFiles()) {
        EXPECT_EQ(ReadFile(out + f.path), f.bytes) << f.path;
        struct stat st {};
        ASSERT_EQ(stat((out + f.path).c_str(), &st), 0) << f.path;
        EXPECT_EQ(st.st_mtime, f.mtime) << f.path;
        EXPECT_NE(console.find("Extracting  " + f.path + "\n"), std::string::npos) << f.path;
        total += f.bytes.size();
        expectedDone.insert(out + f.path);
    }
    struct stat st {};
    EXPECT_TRUE(stat((out + "logs").c_str(), &st) == 0 && S_ISDIR(st.st_mode));

    // Every console line must be an item line with its padded verb, so any other output fails
    // here.
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("Extracting  ", 0), 0u) << line;
    // The debug stream must hold the fixed marker line, then the archive path on a line of its
    // own.
    EXPECT_NE(debug.find("kv7z----------------+1\n" + archive + "\n"), std::string::npos) << debug;

    // Every SetTotal must give the whole unpacked size, and the completed counts must never fall
    // and must end exactly at that total.
    EXPECT_EQ(sink.files, expectedDone);
    ASSERT_FALSE(sink.totals.empty());
    for (std::uint64_t t : sink.totals)
        EXPECT_EQ(t, total);
    ASSERT_FALSE(sink.completed.empty());
    EXPECT_TRUE(std::is_sorted(sink.completed.begin(), sink.completed.end()));
    EXPECT_EQ(sink.completed.back(), total);
}

// The output folder has no trailing separator. Three files are already there: a read-only
// play.exe, an a.bin of 300000 bytes that must end at 200000, and keep.txt, which is not in the
// archive and must stay.
TEST(ExtractArchive, ReplacesExistingAndReadOnlyFiles) {
    TempDir dir;
    const std::string archive = MakeSampleArchive(dir);
    const std::string out = dir / "game";  // without the trailing separator
    MakeDirectories(out + "/data/maps");
    ASSERT_TRUE(WriteFile(out + "/play.exe", "old"));
    chmod((out + "/play.exe").c_str(), 0444);
    ASSERT_TRUE(WriteFile(out + "/data/maps/a.bin", std::string(300000, 'x')));
    ASSERT_TRUE(WriteFile(out + "/keep.txt", "mine"));

    ASSERT_EQ(ExtractCapturing(out, archive, nullptr), kExtractOk);
    for (const SourceFile& f : SampleFiles())
        EXPECT_EQ(ReadFile(out + "/" + f.path), f.bytes) << f.path;
    EXPECT_EQ(ReadFile(out + "/keep.txt"), "mine");

    // A second run over its own output replaces everything again.
    ASSERT_EQ(ExtractCapturing(out, archive, nullptr), kExtractOk);
    EXPECT_EQ(ReadFile(out + "/play.exe"), SampleFiles()[0].bytes);
}

// A non-empty folder named play.exe stands where the file goes, so it cannot be removed; the run
// returns kExtractFailed and the console names the full output path.
TEST(ExtractArchive, FileThatCannotBeDeletedEndsWithFour) {
    TempDir dir;
    const std::string archive = MakeSampleArchive(dir);
    const std::string out = dir / "game/";
    MakeDirectories(out + "play.exe");
    ASSERT_TRUE(WriteFile(out + "play.exe/inside", "x"));
    std::string console;
    EXPECT_EQ(ExtractCapturing(out, archive, nullptr, &console), kExtractFailed);
    EXPECT_NE(console.find("ERROR: Can not delete output file " + out + "play.exe\n"), std::string::npos)
        << console;
}

// The nameless item is written under the literal name [Content], both on disk and in its console
// line.
TEST(ExtractArchive, ItemWithoutNameIsWrittenAsContent) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "payload", "unnamed bytes"));
    // 7zz stores data read from standard input as an item without a name.
    ASSERT_EQ(test::RunProgram({"sh", "-c", "7zz a -t7z -bd -si x.7z < payload"}, dir.path()), 0);
    std::string console;
    ASSERT_EQ(ExtractCapturing(dir / "out/", dir / "x.7z", nullptr, &console), kExtractOk);
    EXPECT_EQ(ReadFile(dir / "out/[Content]"), "unnamed bytes");
    EXPECT_NE(console.find("Extracting  [Content]\n"), std::string::npos);
}

TEST(ExtractArchive, ResultCodes) {
    struct Case {
        const char* name;
        std::function<std::string(const TempDir&)> make;  // the archive path
        int expected;
        const char* notWritten;  // an item the failed extraction must not have reached
    };
    auto copyArchive = [](const TempDir& dir) {
        MakeDirectories(dir / "src");
        WriteFile(dir / "src/a.bin", RandomBytes(5000, 3));
        WriteFile(dir / "src/b.bin", RandomBytes(3000, 4));
        test::RunProgram({"7zz", "a", "-t7z", "-bd", "-m0=Copy", "../c.7z", "a.bin", "b.bin"}, dir / "src");
        return ReadFile(dir / "c.7z");
    };
    const Case cases[] = {
        {"missing archive", [](const TempDir& dir) { return dir / "none.7z"; }, kExtractFailed, nullptr},
        {"not an archive",
         [](const TempDir& dir) {
             WriteFile(dir / "junk.7z", RandomBytes(100, 5));
             return dir / "junk.7z";
         },
         kExtractFailed, nullptr},
        {"crc error in the first item",
         [&](const TempDir& dir) {
             std::string bytes = copyArchive(dir);
             bytes[100] ^= 0x55;  // inside a.bin's stored bytes
             WriteFile(dir / "crc.7z", bytes);
             return dir / "crc.7z";
         },
         kExtractFailed, "b.bin"},
        {"truncated archive",
         [&](const TempDir& dir) {
             // Cutting at 6000 of the more than 8000 bytes loses the 7z header kept at the
             // archive's end, so not even a.bin is written.
             WriteFile(dir / "cut.7z", copyArchive(dir).substr(0, 6000));
             return dir / "cut.7z";
         },
         kExtractFailed, "a.bin"},
        {"intact archive",
         [&](const TempDir& dir) {
             copyArchive(dir);
             return dir / "c.7z";
         },
         kExtractOk, nullptr},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string archive = c.make(dir);
        EXPECT_EQ(ExtractCapturing(dir / "out/", archive, nullptr), c.expected) << c.name;
        if (c.notWritten) {
            EXPECT_FALSE(FileExists(dir / "out/" + c.notWritten)) << c.name;
        }
    }
}

// A null archive path returns kExtractNoArchive at once: nothing goes to standard error and the
// sink is never given a total.
TEST(ExtractArchive, NullArchivePathIsOne) {
    RecordingSink sink;
    std::string debug;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ExtractArchive("/nonexistent/", nullptr, &sink), kExtractNoArchive);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(sink.totals.empty());
}

// Items that would land outside the install folder are refused and fail the extraction; the other
// items are still written, and nothing appears outside.
TEST(ExtractArchive, RefusesItemsThatLeaveTheFolder) {
    // Each case puts ok.txt before the hostile items and last.txt after them. The markers @ABS@
    // and @OUTSIDE@ are replaced on each run with dir/abs.txt and the outside folder, since both
    // depend on the temporary folder.
    struct Case {
        const char* name;
        std::vector<FixtureItem> items;
        const char* outsideLink;  // a link already on disk: out/<this> -> outside/
        const char* escaped;      // where an unsound extraction would have written, below dir
    };
    const Case cases[] = {
        {"parent folder", {{"../escape.txt", "bad"}}, nullptr, "escape.txt"},
        {"parent folder in the middle", {{"sub/../../escape.txt", "bad"}}, nullptr, "escape.txt"},
        {"backslash parent", {{"..\\escape.txt", "bad"}}, nullptr, "escape.txt"},
        {"absolute path", {{"@ABS@", "bad"}}, nullptr, "abs.txt"},
        {"link item then a file through it",
         {{"lnk", "@OUTSIDE@", FixtureItem::kLink}, {"lnk/pwned.txt", "bad"}},
         nullptr,
         "outside/pwned.txt"},
        {"link already on disk", {{"data/pwned.txt", "bad"}}, "data", "outside/pwned.txt"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        MakeDirectories(dir / "outside");
        MakeDirectories(dir / "out");
        std::vector<FixtureItem> items = {{"ok.txt", "fine"}};
        for (FixtureItem item : c.items) {
            if (item.path == "@ABS@")
                item.path = dir / "abs.txt";
            if (item.bytes == "@OUTSIDE@")
                item.bytes = dir / "outside";
            items.push_back(item);
        }
        items.push_back({"last.txt", "also fine"});
        if (c.outsideLink) {
            ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "out/" + c.outsideLink).c_str()), 0);
        }
        ASSERT_TRUE(test::Write7z(dir / "evil.7z", items)) << c.name;

        const int rc = ExtractCapturing(dir / "out/", dir / "evil.7z", nullptr);
        EXPECT_EQ(rc, kExtractFailed) << c.name;
        EXPECT_FALSE(FileExists(dir / c.escaped)) << c.name;
        EXPECT_EQ(ReadFile(dir / "out/ok.txt"), "fine") << c.name;
        if (!c.outsideLink) {  // an unenterable folder stops the extraction, as any unmakeable file does
            EXPECT_EQ(ReadFile(dir / "out/last.txt"), "also fine") << c.name;
        }
        struct stat st {};
        // No link may remain at out/lnk, whichever case ran.
        EXPECT_FALSE(lstat((dir / "out/lnk").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << c.name;
    }
}

// Splits on both / and \, drops empty and "." parts, and returns nullopt for any ".." part, a
// leading separator, or a drive letter followed by a backslash. Names that only contain dots pass,
// as does "c:x" with no separator, and an empty path yields no parts.
TEST(SafeItemParts, SplitsOnBothSeparatorsAndRejectsEscapes) {
    using Parts = std::vector<std::string>;
    struct Case {
        const char* path;
        std::optional<Parts> expected;
    };
    const Case cases[] = {
        {"a/b/c.txt", Parts{"a", "b", "c.txt"}},
        {"a\\b\\c.txt", Parts{"a", "b", "c.txt"}},
        {"./a//b/./c", Parts{"a", "b", "c"}},
        {"..a/b..", Parts{"..a", "b.."}},
        {"[Content]", Parts{"[Content]"}},
        {"", Parts{}},
        {"..", std::nullopt},
        {"a/../b", std::nullopt},
        {"a\\..\\..\\b", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\x", std::nullopt},
        {"C:\\x", std::nullopt},
        {"c:x", Parts{"c:x"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SafeItemParts(c.path), c.expected) << c.path;
    }
}

// The item results 1 to 3 end the extraction; every other failure is counted and extraction goes on.
TEST(CKv7zEctractCallback, OperationResultDecidesWhetherExtractionGoesOn) {
    struct Case {
        int result;
        int answer;
        std::uint64_t failed;
    };
    // Unsupported method, data error and CRC error answer 4; every result other than kOpOk,
    // including those that answer 0, raises failedItems to 1.
    const Case cases[] = {{kOpOk, 0, 0},           {kOpUnsupportedMethod, 4, 1}, {kOpDataError, 4, 1},
                          {kOpCrcError, 4, 1},     {kOpUnavailable, 0, 1},       {kOpUnexpectedEnd, 0, 1},
                          {kOpDataAfterEnd, 0, 1}, {kOpHeadersError, 0, 1}};
    for (const Case& c : cases) {
        TempDir dir;
        RecordingSink sink;
        // The calls follow the item order of an extraction: Init, then OpenItem, which hands back
        // a descriptor in extract mode, then PrepareOperation, then SetOperationResult.
        CKv7zEctractCallback callback(&sink, dir / "out");
        ASSERT_TRUE(callback.Init());
        ArchiveItem item;
        item.path = "f.bin";
        item.attributes = 0644;
        item.mtime = timespec{1500000000, 0};
        int stream = -1;
        testing::internal::CaptureStdout();
        ASSERT_EQ(callback.OpenItem(item, &stream, ExtractMode::kExtract), 0);
        ASSERT_GE(stream, 0);
        callback.PrepareOperation(sz::kAskExtract);
        EXPECT_EQ(callback.SetOperationResult(c.result), c.answer) << c.result;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Extracting  f.bin\n") << c.result;
        EXPECT_EQ(callback.failedItems(), c.failed) << c.result;
        // The file is closed, timed and reported whatever the result.
        EXPECT_EQ(sink.files, std::set<std::string>{dir / "out/f.bin"}) << c.result;
        struct stat st {};
        ASSERT_EQ(stat((dir / "out/f.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1500000000) << c.result;
    }
}

// What standard output hears of one item, as it starts and once it is done, in each setting: the
// window's lines as 7-Zip's console writes them, whole lines for a console that prints beside them,
// or only the items that failed, with why.
TEST(CKv7zEctractCallback, ItemLinesFollowTheSetting) {
    struct Case {
        ExtractItemLines lines;
        int result;
        const char* atStart;
        const char* atEnd;
    };
    // kAsItGoes prints verb and name as the item starts and only the newline at its end, even
    // after a CRC error; kWhole prints the whole line at the end and an ERROR line after it on
    // failure; kFailedOnly prints nothing unless the item failed.
    const Case cases[] = {
        {ExtractItemLines::kAsItGoes, kOpOk, "Extracting  f.bin", "\n"},
        {ExtractItemLines::kAsItGoes, kOpCrcError, "Extracting  f.bin", "\n"},
        {ExtractItemLines::kWhole, kOpOk, "", "Extracting  f.bin\n"},
        {ExtractItemLines::kWhole, kOpCrcError, "", "Extracting  f.bin\nERROR: CRC Failed : f.bin\n"},
        {ExtractItemLines::kFailedOnly, kOpOk, "", ""},
        {ExtractItemLines::kFailedOnly, kOpUnexpectedEnd, "", "ERROR: Unexpected end of data : f.bin\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // A null sink is accepted; these cases watch only standard output.
        CKv7zEctractCallback callback(nullptr, dir / "out");
        callback.SetItemLines(c.lines);
        ASSERT_TRUE(callback.Init());
        ArchiveItem item;
        item.path = "f.bin";
        item.attributes = 0644;
        int stream = -1;
        testing::internal::CaptureStdout();
        ASSERT_EQ(callback.OpenItem(item, &stream, ExtractMode::kExtract), 0);
        callback.PrepareOperation(sz::kAskExtract);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.atStart) << c.result;
        testing::internal::CaptureStdout();
        callback.SetOperationResult(c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.atEnd) << c.result;
    }
}

// One callback serves all three modes in turn. The verbs are padded to one width, and only
// kExtract opens an output stream; in test and skip mode the stream that started at 0 ends up
// negative.
TEST(CKv7zEctractCallback, ConsoleWordsFollowTheMode) {
    TempDir dir;
    CKv7zEctractCallback callback(nullptr, dir.path());
    ASSERT_TRUE(callback.Init());
    ArchiveItem item;
    item.path = "x";
    const std::pair<ExtractMode, const char*> cases[] = {{ExtractMode::kExtract, "Extracting  x\n"},
                                                         {ExtractMode::kTest, "Testing     x\n"},
                                                         {ExtractMode::kSkip, "Skipping    x\n"}};
    for (const auto& [mode, line] : cases) {
        int stream = 0;
        testing::internal::CaptureStdout();
        callback.OpenItem(item, &stream, mode);
        EXPECT_EQ(stream >= 0, mode == ExtractMode::kExtract);
        callback.PrepareOperation(static_cast<std::int32_t>(mode));
        callback.SetOperationResult(kOpOk);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
    }
    // The callback's own FileDone answers 1 for an empty path.
    EXPECT_EQ(callback.FileDone(""), 1);
}

}  // namespace
}  // namespace orvex
