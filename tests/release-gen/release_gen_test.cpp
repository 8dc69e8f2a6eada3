/*
 * Checks the release generator from the outside: the exact bytes of one list line, and whole
 * release trees written into a TempDir and read back through the installer's own list parser, file
 * hash, archive index reader and extractor. Other cases cover an archive above 4 GiB, refused
 * versions, folders relative to the working folder, block-size text, solid-block limits and
 * repeatable generated data. BlockSizes reads 7zz's listing through a shell, so the block test
 * needs 7zz runnable by that name; without it the map is empty and the byte total fails.
 * Extraction runs inside a stdout capture, which GetCapturedStdout must close each time.
 */
#include "tools/release-gen/release_gen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "workflow/archive_index.h"
#include "workflow/download_list.h"
#include "workflow/extract_archive.h"
#include "workflow/file_hash.h"

namespace orvex::release {
namespace {

using test::ReadFile;
using test::TempDir;

// The hash is eight lowercase hex digits padded with zeros (0x9cf gives 000009cf), the size is
// decimal well past 32 bits (6442450944 is 6 GiB, up to INT64_MAX), an empty folder gives "[]",
// and every line ends in CRLF.
TEST(FormatListLine, ExactBytes) {
    const std::pair<ListLine, const char*> cases[] = {
        {{"aldmoor.7z", "1", 700, 0x9cf, 12}, "aldmoor.7z [1] [700] [000009cf] [12]\r\n"},
        {{"glim_1.pkd", "", 2147483647, 0xFFFFFFFF, 0}, "glim_1.pkd [] [2147483647] [ffffffff] [0]\r\n"},
        {{"aldmoor.7z", "1", 6442450944, 0x1234, 1}, "aldmoor.7z [1] [6442450944] [00001234] [1]\r\n"},
        {{"aldmoor.7z", "1", INT64_MAX, 0, 1}, "aldmoor.7z [1] [9223372036854775807] [00000000] [1]\r\n"},
    };
    for (const auto& [line, bytes] : cases)
        EXPECT_EQ(FormatListLine(line), bytes);
}

// Every regular file below root, by path relative to root.
void ListFiles(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    // The closedir deleter closes the directory on every way out, including the early return that
    // a failed ASSERT makes in this void function.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir((root + rel).c_str()), closedir);
    ASSERT_TRUE(dir) << root + rel;
    while (const dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        // lstat does not follow links, so a link to a folder is listed as a file; when lstat fails
        // st stays zeroed and the entry also counts as a file.
        lstat((root + rel + name).c_str(), &st);
        if (S_ISDIR(st.st_mode))
            ListFiles(root, rel + name + "/", out);
        else
            out.push_back(rel + name);
    }
}

// The tree reads back through the installer's own list parser, hash and extraction.
TEST(WriteRelease, TreeRoundTripsThroughTheInstallersReaders) {
    TempDir dir;
    std::string error;
    GameSpec game;
    // Empty, one-byte and multi-block sizes, so the round trip covers the edge sizes as well as
    // the ordinary ones.
    game.dataSizes = {0, 1, 65536, 70000, 300000};
    ASSERT_TRUE(GenerateGameFolder(dir / "game", game, &error)) << error;
    ReleaseSpec spec;
    spec.gameFolder = dir / "game";
    spec.outFolder = dir / "host";
    spec.version = "1234";
    spec.archiveFolder = 12;
    spec.packageFolder = 7;
    // Caps the package size; entries[2] below must come out at exactly 5000 bytes.
    spec.packageSize = 5000;
    std::vector<ListLine> lines;
    ASSERT_TRUE(WriteRelease(spec, &lines, &error)) << error;

    EXPECT_EQ(ReadFile(dir / "host/version.dat"), "1234");
    EXPECT_EQ(VersionFromBody(ReadFile(dir / "host/version.dat")), "1234");
    std::vector<ListEntry> entries;
    ParseListText(ReadFile(dir / "host/1234/checkdownloadlist.dat"), entries);
    // Entries are compared by position, so this order is part of the contract: the archive and its
    // index in folder 12, then the packages in folder 7, with lines[i] matching entries[i].
    const std::vector<std::pair<std::string, int>> expected = {{"aldmoor.7z", 12}, {"aldmoor.7z.idx", 12},
                                                               {"glim.pkd", 7},    {"data.pkd", 7},
                                                               {"glim_1.pkd", 7},  {"data_1.pkd", 7}};
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string path =
            dir / ("host/" + std::to_string(expected[i].second) + "/" + expected[i].first);
        EXPECT_EQ(entries[i].name, expected[i].first);
        EXPECT_EQ(entries[i].folder, expected[i].second);
        EXPECT_EQ(entries[i].dir, "");
        EXPECT_EQ(entries[i].size, FileSize64(path)) << path;
        EXPECT_EQ(entries[i].hash, FileHash(path)) << path;
        // A hash of 0 on both sides would also pass the equality check above, so this rules it
        // out.
        EXPECT_NE(entries[i].hash, 0u) << path;
        EXPECT_EQ(lines[i].hash, entries[i].hash);
    }
    EXPECT_EQ(entries[2].size, 5000);
    // The index's line names the archive's own index: its start header first, its end header last.
    std::vector<ByteRange> ranges;
    ASSERT_TRUE(IndexRangesOf(dir / "host/12/aldmoor.7z", &ranges));
    std::string index;
    ASSERT_TRUE(IndexBytes(dir / "host/12/aldmoor.7z", ranges, &index));
    EXPECT_EQ(ReadFile(dir / "host/12/aldmoor.7z.idx"), index);
    // The index must begin with the six-byte 7z signature header, which shows the first range
    // starts at offset 0.
    EXPECT_EQ(index.substr(0, 6), std::string("7z\xBC\xAF\x27\x1C", 6));

    testing::internal::CaptureStdout();
    // The trailing slash makes the install folder a directory prefix for the extracted paths.
    const int rc = ExtractArchive((dir / "install/").c_str(), (dir / "host/12/aldmoor.7z").c_str(), nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, kExtractOk);
    std::vector<std::string> files;
    ListFiles(dir / "game/", "", files);
    // The generated folder holds four files besides one per entry of dataSizes; every one of them
    // must come back byte for byte.
    EXPECT_EQ(files.size(), 4u + game.dataSizes.size());
    for (const std::string& f : files)
        EXPECT_EQ(ReadFile(dir / "install/" + f), ReadFile(dir / "game/" + f)) << f;
    struct stat st {};
    ASSERT_EQ(stat((dir / "install/autoUpdate.exe").c_str(), &st), 0);
    // The executable bit must survive packing and extraction.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
}

// A release whose archive is above 4 GiB, from a prepared sparse archive (nothing of that size is
// packed or written): the list carries its whole size and its whole-file hash, and reads back so
// through the installer's parser.
TEST(WriteRelease, ListsAnArchiveAboveFourGiBWithItsWholeSizeAndHash) {
    // The temporary folder sits under SparseFileBase's folder instead of the default one, since
    // the archive is made with ftruncate and is nearly all holes.
    TempDir dir(test::SparseFileBase());
    // 4294967296 + 65536 + 12345 = 4295045177 bytes; cut to 32 bits this would read as 77881, so a
    // size kept in 32 bits cannot pass.
    const std::int64_t length = (std::int64_t{1} << 32) + 65536 + 12345;
    const std::string prepared = dir / "prepared.7z";
    {
        const int fd = ::open(prepared.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
        // Bytes past 2 GiB and 4 GiB: a hash that stops at either would miss them.
        for (const std::int64_t at : {std::int64_t{0}, std::int64_t{3} << 30, length - 1}) {
            const unsigned char byte = 0xA5;
            ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
        }
        ASSERT_EQ(::close(fd), 0);
    }
    ReleaseSpec spec;
    spec.archiveFile = prepared;  // no game folder: nothing is packed
    spec.outFolder = dir / "host";
    spec.archiveFolder = 3;
    std::vector<ListLine> lines;
    std::string error;
    ASSERT_TRUE(WriteRelease(spec, &lines, &error)) << error;

    const std::string archive = dir / "host/3/aldmoor.7z";
    ASSERT_EQ(FileSize64(archive), length);
    std::vector<ListEntry> entries;
    // With no version set, the list lands under host/1000.
    ASSERT_TRUE(ParseListText(ReadFile(dir / "host/1000/checkdownloadlist.dat"), entries).Ok());
    // Five entries, with the prepared archive first under kArchiveName.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, kArchiveName);
    EXPECT_EQ(entries[0].folder, 3);
    EXPECT_EQ(entries[0].size, length);
    EXPECT_EQ(entries[0].hash, FileHash(archive));
    EXPECT_EQ(lines[0].size, length);
    EXPECT_EQ(lines[0].hash, entries[0].hash);
}

TEST(WriteRelease, RefusesAVersionThatIsNotOnePathSegment) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(GenerateGameFolder(dir / "game", {}, &error));
    // Empty, with a space, with a slash, and with a line break: none of these is a single path
    // segment.
    for (const char* version : {"", "1 2", "a/b", "12\r\n"}) {
        ReleaseSpec spec;
        spec.gameFolder = dir / "game";
        spec.outFolder = dir / "host";
        spec.version = version;
        EXPECT_FALSE(WriteRelease(spec, nullptr, &error)) << version;
    }
}

// Folders given relative to the working folder, as on a command line.
TEST(WriteRelease, TakesFoldersRelativeToTheWorkingFolder) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(GenerateGameFolder(dir / "game", {}, &error)) << error;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // chdir changes the folder for the whole test process.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ReleaseSpec spec;
    spec.gameFolder = "game";
    spec.outFolder = "host";
    const bool written = WriteRelease(spec, nullptr, &error);
    // Restored before any ASSERT on the result, because a failed ASSERT returns at once and would
    // leave later tests running in this temporary folder.
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_TRUE(written) << error;
    // The defaults put the archive in folder 1 and the list under version 1000.
    EXPECT_GT(FileSize32(dir / "host/1/aldmoor.7z"), 0u);
    EXPECT_EQ(ReadFile(dir / "host/version.dat"), "1000");
}

// Only decimal digits with at most one k, m or g suffix in either case pass, or "off" in lower
// case for 0. 17179869183G is 2^64 - 2^30 and fits; 17179869184G and 18446744073709551616 are 2^64
// and fail. Spaces, signs, fractions, T and MB are refused.
TEST(ParseBlockSize, ReadsBytesSuffixesAndOff) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"off", true, 0},
        {"1", true, 1},
        {"4194304", true, 4194304},
        {"64k", true, 64 << 10},
        {"64K", true, 64 << 10},
        {"4m", true, 4 << 20},
        {"16M", true, 16 << 20},
        {"2G", true, std::uint64_t{2} << 30},
        {"18446744073709551615", true, UINT64_MAX},
        {"17179869183G", true, std::uint64_t{17179869183} << 30},
        {"18446744073709551616", false, 0},
        {"17179869184G", false, 0},
        {"", false, 0},
        {"M", false, 0},
        {"4MB", false, 0},
        {"4T", false, 0},
        {"-1", false, 0},
        {"1.5M", false, 0},
        {" 4M", false, 0},
        {"4M ", false, 0},
        {"Off", false, 0},
    };
    for (const Case& c : cases) {
        // The 12345 sentinel shows that a failed parse leaves the output untouched.
        std::uint64_t bytes = 12345;
        EXPECT_EQ(ParseBlockSize(c.text, &bytes), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(bytes, c.ok ? c.bytes : 12345u) << '"' << c.text << '"';
    }
}

// Each solid block of archive with the unpacked bytes of its items, from 7zz's own listing.
std::map<int, std::uint64_t> BlockSizes(const std::string& archive) {
    std::map<int, std::uint64_t> blocks;
    // The archive path is single-quoted for the shell, and pclose is the deleter so the 7zz
    // process is always waited for.
    std::unique_ptr<FILE, int (*)(FILE*)> list(popen(("7zz l -slt '" + archive + "'").c_str(), "r"), pclose);
    if (!list)
        return blocks;
    char line[4096];
    std::uint64_t size = 0;
    while (std::fgets(line, sizeof line, list.get()) != nullptr) {
        unsigned long long number = 0;
        int block = 0;
        // In 7zz's -slt listing an item's Size line comes before its Block line, so the last Size
        // seen is added to the block that follows; an item with no Block line adds nothing.
        if (std::sscanf(line, "Size = %llu", &number) == 1)
            size = number;
        else if (std::sscanf(line, "Block = %d", &block) == 1)
            blocks[block] += size;
    }
    return blocks;
}

// The block limit reaches 7zz: blocks never hold more than it (every file is smaller), there are as
// many as the limit demands, and an archive of many blocks unpacks whole through the installer. 0
// passes no limit at all: 7-Zip's own puts this folder in one block, where a limit of 0 bytes would
// give each file a block of its own.
TEST(WriteRelease, PacksInSolidBlocksOfAtMostTheGivenSize) {
    TempDir dir;
    std::string error;
    GameSpec game;
    // Twelve 64 KiB files and one of 1000 bytes, so some limits fall between whole files.
    game.dataSizes.assign(12, 65536);
    game.dataSizes.push_back(1000);
    ASSERT_TRUE(GenerateGameFolder(dir / "game", game, &error)) << error;
    std::uint64_t total = 0;
    std::vector<std::string> files;
    ListFiles(dir / "game/", "", files);
    for (const std::string& f : files)
        total += static_cast<std::uint64_t>(FileSize64(dir / ("game/" + f)));

    // 0 means no limit, 200000 fits three 65536-byte files, 256 KiB fits four, and 64 MiB exceeds
    // the whole folder.
    const std::uint64_t limits[] = {0, 200000, 256 << 10, 64 << 20};
    for (const std::uint64_t limit : limits) {
        SCOPED_TRACE("solidBlockBytes " + std::to_string(limit));
        const std::string host = dir / ("host-" + std::to_string(limit));
        ReleaseSpec spec;
        spec.gameFolder = dir / "game";
        spec.outFolder = host;
        spec.level = 1;
        spec.solidBlockBytes = limit;
        ASSERT_TRUE(WriteRelease(spec, nullptr, &error)) << error;
        const std::map<int, std::uint64_t> blocks = BlockSizes(host + "/1/aldmoor.7z");
        std::uint64_t packed = 0;
        for (const auto& [block, bytes] : blocks) {
            packed += bytes;
            if (limit != 0) {
                // Holds only because every file is smaller than every nonzero limit here, as a
                // single file is not split across blocks.
                EXPECT_LE(bytes, limit) << "block " << block;
            }
        }
        // Every byte of every file must sit in some block, so no file was left out or counted
        // twice.
        EXPECT_EQ(packed, total);
        if (limit == 0 || limit >= total) {
            EXPECT_EQ(blocks.size(), 1u);
            continue;
        }
        // A ceiling division gives the fewest blocks possible: a total of 800000 with a limit of
        // 200000 needs at least 4.
        EXPECT_GE(blocks.size(), (total + limit - 1) / limit);

        testing::internal::CaptureStdout();
        const int rc =
            ExtractArchive((host + "/install/").c_str(), (host + "/1/aldmoor.7z").c_str(), nullptr);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, kExtractOk);
        for (const std::string& f : files)
            EXPECT_EQ(ReadFile(host + "/install/" + f), ReadFile(dir / "game/" + f)) << f;
    }
}

// Text files of a fixed vocabulary alternate with random ones; the same seed gives the same bytes.
TEST(GenerateGameFolder, MixOfFilesAlternatesTextAndRandomData) {
    TempDir dir;
    std::string error;
    GameSpec game;
    // Even indexes get text and odd ones random data; the 0-byte file at index 4 counts as text
    // because an empty string has no character outside the set.
    game.dataSizes = {70000, 70000, 5000, 5000, 0};
    game.mix = DataMix::kFiles;
    ASSERT_TRUE(GenerateGameFolder(dir / "a", game, &error)) << error;
    // A second folder built from the same spec must match the first byte for byte.
    ASSERT_TRUE(GenerateGameFolder(dir / "b", game, &error)) << error;
    for (std::size_t i = 0; i < game.dataSizes.size(); ++i) {
        const std::string name = "data/0/" + std::to_string(i) + ".bin";
        const std::string bytes = ReadFile(dir / ("a/" + name));
        ASSERT_EQ(bytes.size(), game.dataSizes[i]) << name;
        EXPECT_EQ(bytes, ReadFile(dir / ("b/" + name))) << name;
        const bool text = bytes.find_first_not_of("abcdefghijklmnopqrstuvwxyz \n") == std::string::npos;
        EXPECT_EQ(text, i % 2 == 0) << name;
    }
    // Random bytes: every byte value turns up in 70,000 of them.
    const std::string random = ReadFile(dir / "a/data/0/1.bin");
    bool seen[256] = {};
    for (const char c : random)
        seen[static_cast<unsigned char>(c)] = true;
    // With 70000 random bytes, every one of the 256 values should appear at least once.
    EXPECT_EQ(std::count(std::begin(seen), std::end(seen), true), 256);
    // The text file must hold a space, so it is made of words and not a single repeated letter.
    EXPECT_NE(ReadFile(dir / "a/data/0/0.bin").find(' '), std::string::npos);
}

}  // namespace
}  // namespace orvex::release
