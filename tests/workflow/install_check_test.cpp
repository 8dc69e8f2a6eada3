// The archive's index read without the archive (start header, end header, packed header), the item
// table 7-Zip lists from a sparse file that holds only those bytes, and the folder check.
#include "workflow/install_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/workflow/extract_fixtures.h"
#include "workflow/archive_index.h"
#include "workflow/file_hash.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// 7zz a -t7z -m0=lzma2 -mx1 of "d/a.txt" ("hello heal\n") and "b.txt" ("second file\n"): one solid
// block at [32, 59), its packed header at [59, 130), the end header at [130, 162).
constexpr unsigned char kGolden[] = {
    0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c, 0x00, 0x04, 0x7a, 0xfa, 0x20, 0x59, 0x62, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0xb4, 0x96, 0x7a, 0x01, 0x00,
    0x16, 0x73, 0x65, 0x63, 0x6f, 0x6e, 0x64, 0x20, 0x66, 0x69, 0x6c, 0x65, 0x0a, 0x68, 0x65, 0x6c, 0x6c,
    0x6f, 0x20, 0x68, 0x65, 0x61, 0x6c, 0x0a, 0x00, 0x00, 0x00, 0x81, 0x33, 0x07, 0xae, 0x0f, 0xcf, 0xb5,
    0xef, 0x10, 0x0f, 0xeb, 0xea, 0x9c, 0xbf, 0x36, 0x3d, 0xfe, 0x74, 0x80, 0xb1, 0xf2, 0x01, 0xb6, 0xf1,
    0x3e, 0xc7, 0x04, 0x34, 0x74, 0x0e, 0xf1, 0x19, 0xc4, 0x8d, 0x1e, 0x29, 0x9a, 0x34, 0xa3, 0x38, 0x2e,
    0x1b, 0xae, 0x8f, 0x3b, 0x15, 0xb3, 0xeb, 0x10, 0x11, 0x61, 0x65, 0xf3, 0x68, 0x5d, 0x8e, 0xc5, 0x3c,
    0x13, 0xf7, 0x34, 0x70, 0x81, 0x19, 0xef, 0xfd, 0x9b, 0xc3, 0xe0, 0x17, 0x06, 0x1b, 0x01, 0x09, 0x47,
    0x00, 0x07, 0x0b, 0x01, 0x00, 0x01, 0x23, 0x03, 0x01, 0x01, 0x05, 0x5d, 0x00, 0x10, 0x00, 0x00, 0x0c,
    0x52, 0x0a, 0x01, 0x94, 0xaf, 0xe8, 0x5f, 0x00, 0x00,
};
// Built with an explicit length so the zero bytes inside the table stay in the string; sizeof
// kGolden is 162, which is where the end header ends.
const std::string kGoldenBytes(reinterpret_cast<const char*>(kGolden), sizeof kGolden);

// A start header naming an end header at 32 + offset of size bytes with that CRC.
std::string StartHeaderOf(std::uint64_t offset, std::uint64_t size, std::uint32_t crc) {
    // Starts from the golden start header, so the signature and bytes 0..7 stay valid and only the
    // fields written below change.
    std::string bytes = kGoldenBytes.substr(0, 32);
    // Writes offset into bytes 12..19 and size into 20..27, least significant byte first;
    // static_cast<char> keeps the low eight bits of each shifted value.
    for (int i = 0; i < 8; ++i) {
        bytes[12 + i] = static_cast<char>(offset >> (8 * i));
        bytes[20 + i] = static_cast<char>(size >> (8 * i));
    }
    // The end header's CRC goes into bytes 28..31, also least significant byte first.
    for (int i = 0; i < 4; ++i)
        bytes[28 + i] = static_cast<char>(crc >> (8 * i));
    // The start CRC covers the 20 bytes from 12 through 31, so it can only be computed after all
    // three fields are in place. Stored at 8..11, it lets ParseStartHeader pass its CRC check and
    // judge the values themselves.
    const std::uint32_t startCrc = Crc32(0, bytes.data() + 12, 20);
    for (int i = 0; i < 4; ++i)
        bytes[8 + i] = static_cast<char>(startCrc >> (8 * i));
    return bytes;
}

// The parsed offset is absolute, 130, which places the end header at [130, 162) as the table's
// comment says, not relative to byte 32.
TEST(ArchiveIndexParse, GoldenArchiveGivesItsEndHeaderAndPackedHeader) {
    StartHeader start;
    // An archiveSize of 162 leaves the end header [130, 162) exactly inside the archive, with no
    // byte to spare.
    ASSERT_EQ(ParseStartHeader(kGoldenBytes.substr(0, 32), sizeof kGolden, &start), IndexError::kNone);
    EXPECT_EQ(start.endHeaderOffset, 130u);
    EXPECT_EQ(start.endHeaderSize, 32u);
    EXPECT_EQ(start.endHeaderCrc, 0x7a96b468u);
    std::vector<ByteRange> packed;
    // The end header is passed as the bytes from 130 on. Its single packed stream comes back as
    // the half-open range [59, 130), ending exactly where the end header begins.
    ASSERT_EQ(ParseEndHeader(kGoldenBytes.substr(130), start, &packed), IndexError::kNone);
    EXPECT_EQ(packed, (std::vector<ByteRange>{{59, 130}}));
}

TEST(ArchiveIndexParse, BrokenStartHeadersAreRefused) {
    std::string badSignature = kGoldenBytes.substr(0, 32);
    // Changing byte 1 breaks the signature while the CRC at 8 stays as it was.
    badSignature[1] = 'Z';
    std::string flippedOffset = kGoldenBytes.substr(0, 32);
    // Byte 12 is changed but the CRC at 8 is not recomputed, so the start CRC check is what must
    // refuse it.
    flippedOffset[12] ^= 0x01;
    const struct {
        const char* name;
        std::string bytes;
        std::uint64_t archiveSize;
        IndexError expected;
    } cases[] = {
        {"cut short", kGoldenBytes.substr(0, 31), sizeof kGolden, IndexError::kShort},
        {"not 7z", badSignature, sizeof kGolden, IndexError::kSignature},
        {"start CRC", flippedOffset, sizeof kGolden, IndexError::kStartCrc},
        {"end header past the list's size", kGoldenBytes.substr(0, 32), sizeof kGolden - 1,
         IndexError::kBeyondSize},
        {"no end header", StartHeaderOf(0, 0, 0), 1000, IndexError::kEmpty},
        {"offset that wraps", StartHeaderOf(~0ull - 8, 16, 0), ~0ull, IndexError::kBeyondSize},
        {"index above any release's", StartHeaderOf(0, kMaxIndexBytes + 1, 0), 1ull << 40,
         IndexError::kTooLarge},
    };
    // Each case names the one check meant to fail. "cut short" is 31 bytes, one under the 32
    // needed. "past the list's size" names [130, 162) against a size of 161. In "offset that
    // wraps", 32 + (2^64 − 9) + 16 overflows to 39, which a plain sum would let under any size, so
    // the parser must catch the wrap. In "index above", the 2^40 archive is large enough that only
    // kMaxIndexBytes can refuse.
    for (const auto& c : cases) {
        StartHeader start;
        EXPECT_EQ(ParseStartHeader(c.bytes, c.archiveSize, &start), c.expected) << c.name;
    }
}

TEST(ArchiveIndexParse, BrokenEndHeadersAreRefused) {
    StartHeader golden;
    ASSERT_EQ(ParseStartHeader(kGoldenBytes.substr(0, 32), sizeof kGolden, &golden), IndexError::kNone);
    std::string flipped = kGoldenBytes.substr(130);
    // The golden start header's CRC covers these 32 bytes, so this flip must surface as kEndCrc.
    flipped[5] ^= 0x40;
    // End headers made to measure: the start header that names each carries its CRC.
    const auto named = [](const std::string& end, std::uint64_t offset) {
        // The lambda builds a start header whose size and CRC match the given bytes at offset 100.
        // The CRC check therefore passes and each case reaches the content checks, with 100 as the
        // bound packed streams must stay below.
        StartHeader start;
        start.endHeaderOffset = offset;
        start.endHeaderSize = end.size();
        start.endHeaderCrc = Crc32(0, end.data(), end.size());
        return start;
    };
    const std::string packedPastEnd("\x17\x06\x50\x01\x09\x10\x00", 7);   // 32+80+16 > 100
    const std::string packedZero("\x17\x06\x00\x01\x09\x00\x00", 7);      // an empty stream
    const std::string unknownSection("\x17\x05\x00\x01\x09\x10\x00", 7);  // not PackInfo
    const std::string cutNumber("\x17\x06\xff", 3);                       // a number cut short
    const std::string sizesMissing("\x17\x06\x00\x02\x09\x10", 6);        // one of two sizes
    const std::string manyStreams("\x17\x06\x00\x7f\x00", 5);             // 127 streams
    const struct {
        const char* name;
        std::string bytes;
        StartHeader start;
        IndexError expected;
    } cases[] = {
        {"cut short", kGoldenBytes.substr(130, 31), golden, IndexError::kShort},
        {"end CRC", flipped, golden, IndexError::kEndCrc},
        {"neither header nor packed header", std::string("\x05\x00", 2),
         named(std::string("\x05\x00", 2), 100), IndexError::kEndMalformed},
        {"packed stream past the end header", packedPastEnd, named(packedPastEnd, 100),
         IndexError::kPackedMisplaced},
        {"empty packed stream", packedZero, named(packedZero, 100), IndexError::kPackedMisplaced},
        {"unknown section", unknownSection, named(unknownSection, 100), IndexError::kEndMalformed},
        {"number cut short", cutNumber, named(cutNumber, 100), IndexError::kEndMalformed},
        {"sizes missing", sizesMissing, named(sizesMissing, 100), IndexError::kEndMalformed},
        {"too many streams", manyStreams, named(manyStreams, 100), IndexError::kEndMalformed},
    };
    // Every case except the first two passes the CRC check, so the error comes from parsing the
    // content itself.
    for (const auto& c : cases) {
        std::vector<ByteRange> packed;
        EXPECT_EQ(ParseEndHeader(c.bytes, c.start, &packed), c.expected) << c.name;
    }
    // A plain (unpacked) header needs nothing more.
    const std::string plain("\x01\x00", 2);
    // The vector is filled beforehand to show that ParseEndHeader replaces its output rather than
    // appending to it.
    std::vector<ByteRange> packed{{1, 2}};
    EXPECT_EQ(ParseEndHeader(plain, named(plain, 100), &packed), IndexError::kNone);
    EXPECT_TRUE(packed.empty());
}

// What the fetch would write: a sparse file of the archive's length that holds the start header,
// the packed header and the end header of the archive at `archive`, and nothing else.
ArchiveIndex IndexOf(const std::string& archive, const std::string& sparse) {
    // The whole archive is read here; the sparse file written below is what the code under test
    // then sees.
    const std::string bytes = test::ReadFile(archive);
    ArchiveIndex index;
    StartHeader start;
    std::vector<ByteRange> packed;
    // On any parse failure the index comes back default, with an empty path, which the tests
    // assert against.
    if (ParseStartHeader(bytes.substr(0, 32), bytes.size(), &start) != IndexError::kNone ||
        ParseEndHeader(bytes.substr(start.endHeaderOffset, start.endHeaderSize), start, &packed) !=
            IndexError::kNone)
        return index;
    // The order is start header, then end header, then the packed ranges. The tests rely on this,
    // reading the packed header as ranges[2].
    index.ranges = {{0, 32}, start.EndHeader()};
    index.ranges.insert(index.ranges.end(), packed.begin(), packed.end());
    // trunc clears any earlier file, so only the bytes written below are present.
    std::ofstream out(sparse, std::ios::binary | std::ios::trunc);
    for (const ByteRange& range : index.ranges) {
        // Seeking past the current end before writing leaves the gap to read back as zeros.
        out.seekp(static_cast<std::streamoff>(range.begin));
        out.write(bytes.data() + range.begin, static_cast<std::streamsize>(range.size()));
    }
    // Closing flushes the stream before resize_file sets the length on disk.
    out.close();
    // Resizing to the archive's length keeps every offset in the sparse file equal to the
    // archive's, and the unwritten bytes read as zeros.
    fs::resize_file(sparse, bytes.size());
    index.path = sparse;
    index.archiveSize = bytes.size();
    return index;
}

TEST(ItemTable, SevenZipListsTheGoldenArchiveFromItsIndexAlone) {
    test::TempDir dir;
    ASSERT_TRUE(test::WriteFile(dir / "golden.7z", kGoldenBytes));
    const ArchiveIndex index = IndexOf(dir / "golden.7z", dir / "golden.7z.index");
    ASSERT_FALSE(index.path.empty());
    ItemTable table;
    std::string error;
    // The item table is read from the sparse file alone; the real archive plays no part.
    ASSERT_TRUE(ReadItemTable(index, &table, &error)) << error;
    // An empty list means 7-Zip read no byte outside the three indexed ranges.
    EXPECT_TRUE(table.readsOutsideIndex.empty());
    std::map<std::string, IndexItem> byPath;
    for (const IndexItem& item : table.items)
        byPath[item.path] = item;
    // Three entries: the folder "d" and the two files.
    ASSERT_EQ(byPath.size(), 3u);
    EXPECT_TRUE(byPath["d"].isFolder);
    // The folder has no data, so it belongs to no block.
    EXPECT_FALSE(byPath["d"].block.has_value());
    const std::string a = "hello heal\n";
    EXPECT_EQ(byPath["d/a.txt"].size, a.size());
    EXPECT_EQ(byPath["d/a.txt"].crc, Crc32(0, a.data(), a.size()));
    // Both files share solid block 0.
    EXPECT_EQ(byPath["d/a.txt"].block, 0u);
    EXPECT_EQ(byPath["b.txt"].block, 0u);
    // The single block lies between the start header and the packed header.
    EXPECT_EQ(table.blocks, (std::vector<ByteRange>{{32, 59}}));
}

// The list's line for the index vouches for these bytes: the golden archive's start header, packed
// header and end header, one after another, whatever order the ranges come in.
TEST(IndexVouchTest, TheListsLineMatchesOnlyThisIndex) {
    test::TempDir dir;
    ASSERT_TRUE(test::WriteFile(dir / "golden.7z", kGoldenBytes));
    std::vector<ByteRange> ranges;
    // IndexRangesOf reads the archive file itself and returns the ranges sorted by begin: start,
    // packed, end. This differs from IndexOf's order.
    ASSERT_TRUE(IndexRangesOf(dir / "golden.7z", &ranges));
    EXPECT_EQ(ranges, (std::vector<ByteRange>{{0, 32}, {59, 130}, {130, 162}}));
    std::string bytes;
    // The ranges are handed in shuffled, yet IndexBytes joins them by offset, giving 32 + 71 + 32
    // = 135 bytes.
    ASSERT_TRUE(IndexBytes(dir / "golden.7z", {ranges[2], ranges[0], ranges[1]}, &bytes));
    const std::string golden = kGoldenBytes.substr(0, 32) + kGoldenBytes.substr(59);
    ASSERT_EQ(bytes, golden);
    const auto size = static_cast<std::int64_t>(golden.size());
    const std::uint32_t hash =
        HashBytes(reinterpret_cast<const unsigned char*>(golden.data()), golden.size());

    // The sparse index is compared against a list line giving its size and hash.
    const ArchiveIndex index = IndexOf(dir / "golden.7z", dir / "golden.7z.index");
    ASSERT_FALSE(index.path.empty());
    const struct {
        const char* name;
        std::int64_t size;
        std::uint32_t hash;
        IndexVouch want;
    } rows[] = {
        {"the list's line", size, hash, IndexVouch::kMatches},
        {"no line", 0, hash, IndexVouch::kUnlisted},
        {"another hash", size, hash ^ 1, IndexVouch::kDiffers},
        {"another size", size + 1, hash, IndexVouch::kDiffers},
    };
    // A size of 0 stands for a missing line and gives kUnlisted even with the right hash. A change
    // of one bit in the hash, or one in the size, gives kDiffers.
    for (const auto& row : rows)
        EXPECT_EQ(CheckIndexAgainstList(index, row.size, row.hash), row.want) << row.name;

    // Not an archive, or one cut before its end header: no index to vouch for.
    ASSERT_TRUE(test::WriteFile(dir / "cut.7z", kGoldenBytes.substr(0, 100)));
    // 200 'x' bytes fail the signature. cut.7z holds only 100 bytes, so the end header it names at
    // 130 lies past its end.
    ASSERT_TRUE(test::WriteFile(dir / "text.7z", std::string(200, 'x')));
    EXPECT_FALSE(IndexRangesOf(dir / "cut.7z", &ranges));
    EXPECT_FALSE(IndexRangesOf(dir / "text.7z", &ranges));
    // A path that does not exist is refused the same way.
    EXPECT_FALSE(IndexRangesOf(dir / "missing.7z", &ranges));
}

// What 7-Zip's Open reads beyond the start and end header is the packed header the end header
// names, and nothing else: without it, its reads there are seen and the index is refused.
TEST(ItemTable, SevenZipReadsThePackedHeaderAndNothingElse) {
    test::TempDir dir;
    ASSERT_TRUE(test::WriteFile(dir / "golden.7z", kGoldenBytes));
    ArchiveIndex index = IndexOf(dir / "golden.7z", dir / "golden.7z.index");
    // The index holds exactly three ranges, with the packed header last, as IndexOf orders them.
    ASSERT_EQ(index.ranges.size(), 3u);
    const ByteRange packed = index.ranges[2];
    // Dropping the packed range from the list makes any read of it count as outside the index.
    index.ranges.pop_back();
    // The sparse file without the packed header's bytes.
    const std::string zeros(packed.size(), '\0');
    std::fstream f(index.path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(packed.begin));
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    f.close();
    ItemTable table;
    std::string error;
    EXPECT_FALSE(ReadItemTable(index, &table, &error));
    ASSERT_FALSE(table.readsOutsideIndex.empty());
    // Every recorded read falls inside the packed header's range, showing Open reads nothing else
    // outside the two headers.
    for (const ByteRange& read : table.readsOutsideIndex) {
        EXPECT_GE(read.begin, packed.begin);
        EXPECT_LE(read.end, packed.end);
    }
}

// An index whose packed header does not unpack to its CRC: 7-Zip refuses it.
TEST(ItemTable, APackedHeaderWithWrongBytesIsRefused) {
    test::TempDir dir;
    std::string bytes = kGoldenBytes;
    bytes[80] ^= 0x10;  // inside the packed header, which no CRC of ours covers
    ASSERT_TRUE(test::WriteFile(dir / "bad.7z", bytes));
    // IndexOf still succeeds, because the start and end CRCs check out; only unpacking can catch
    // the change.
    const ArchiveIndex index = IndexOf(dir / "bad.7z", dir / "bad.7z.index");
    ASSERT_FALSE(index.path.empty());
    ItemTable table;
    std::string error;
    EXPECT_FALSE(ReadItemTable(index, &table, &error));
    // A failure must also carry a message.
    EXPECT_FALSE(error.empty());
}

// A game folder of several solid blocks, packed by 7zz, installed as the archive would unpack it.
class FolderCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        files = {{"play.exe", std::string(300'000, 'p')},
                 {"data/one.bin", std::string(70'000, '1')},
                 {"data/two.bin", std::string(90'000, '2')},
                 {"data/deep/three.txt", "three\n"},
                 {"empty.cfg", ""}};
        // The game tree is packed into the archive and the install tree is the copy under check,
        // so both get identical bytes.
        for (auto& [path, bytes] : files) {
            // Every 97th byte is set from i * 31 + path.size(), truncated to a char.
            for (std::size_t i = 0; i < bytes.size(); i += 97)
                bytes[i] = static_cast<char>(i * 31 + path.size());  // not one long run
            // Parent folders are created first, since WriteFile is given nested paths such as
            // data/deep/three.txt.
            ASSERT_TRUE(MakeDirectories(fs::path(game / path).parent_path().string()));
            ASSERT_TRUE(test::WriteFile(game / path, bytes));
            ASSERT_TRUE(MakeDirectories(fs::path(install / path).parent_path().string()));
            ASSERT_TRUE(test::WriteFile(install / path, bytes));
        }
        // Two files per block: three blocks for the four files with data.
        ASSERT_TRUE(test::Make7z(game.path(), work / "game.7z", {"-ms=2f", "-mx1"}));
        // The fixture's table, like the golden one, comes only from the sparse index of the packed
        // archive.
        const ArchiveIndex index = IndexOf(work / "game.7z", work / "game.7z.index");
        ASSERT_FALSE(index.path.empty());
        std::string error;
        ASSERT_TRUE(ReadItemTable(index, &table, &error)) << error;
        // SetUp stops unless the table was read from indexed bytes only.
        ASSERT_TRUE(table.readsOutsideIndex.empty());
        archiveSize = index.archiveSize;
        ASSERT_EQ(index.ranges.size(), 3u);  // start, end and packed header
        // Index position 2 is the packed header, in the order IndexOf writes.
        packedHeader = index.ranges[2];
    }
    // Returns the first matching item's block. Paths absent from the table and items without a
    // block, such as empty files or folders, both give nullopt.
    std::optional<std::uint32_t> BlockOf(const std::string& path) const {
        for (const IndexItem& item : table.items)
            if (item.path == path)
                return item.block;
        return std::nullopt;
    }

    // game is the source that gets packed, install is the copy each test checks, and work holds
    // the archive and its sparse index.
    test::TempDir game;
    test::TempDir install;
    test::TempDir work;
    // Maps each path to its content; SetUp alters the contents before writing them.
    std::map<std::string, std::string> files;
    ItemTable table;
    std::uint64_t archiveSize = 0;
    ByteRange packedHeader;
};

TEST_F(FolderCheckTest, BlocksFollowOneAnotherFromTheStartHeader) {
    ASSERT_EQ(table.blocks.size(), 2u);  // four files with data, two to a block
    // Blocks begin right after the 32-byte start header.
    std::uint64_t at = 32;
    for (const ByteRange& block : table.blocks) {
        // Each block must begin where the one before it ended, with no gap.
        EXPECT_EQ(block.begin, at);
        at = block.end;
    }
    // The last block ends where 7-Zip put the packed header.
    EXPECT_EQ(at, packedHeader.begin) << table.blockRangesFrom;
    // An empty file has no data and so no block.
    EXPECT_FALSE(BlockOf("empty.cfg").has_value());
    // Prints where the block ranges came from, for reading in the test log.
    std::fprintf(stderr, "block ranges from %s\n", table.blockRangesFrom.c_str());
}

TEST_F(FolderCheckTest, AWholeFolderHasNoDamageAndEveryByteIsChecked) {
    // The lock guards last and calls, which the progress lambda updates.
    std::mutex lock;
    std::uint64_t last = 0;
    std::uint64_t calls = 0;
    CheckOptions options;
    options.progress = [&](std::uint64_t checked, std::uint64_t total) {
        std::lock_guard guard(lock);
        // Reported progress never goes backwards and never exceeds the total.
        EXPECT_GE(checked, last);
        EXPECT_LE(checked, total);
        last = checked;
        ++calls;
    };
    // A file absent from the table must neither count as damage nor add to the totals.
    ASSERT_TRUE(test::WriteFile(install / "notes.txt", "the user's own"));
    const FolderCheck check = CheckFolder(install.path(), table, options);
    EXPECT_TRUE(check.Whole());
    EXPECT_TRUE(check.damaged.empty());
    EXPECT_EQ(check.checkedBytes, check.totalBytes);
    // 300000 + 70000 + 90000 + 6 = 460006. empty.cfg adds nothing and notes.txt is not counted.
    EXPECT_EQ(check.totalBytes, 300'000u + 70'000 + 90'000 + 6);
    // The last progress call reports the full total.
    EXPECT_EQ(last, check.totalBytes);
    EXPECT_GT(calls, 0u);
    EXPECT_EQ(check.healBytes, 0u);
}

TEST_F(FolderCheckTest, EachDamageIsNamedWithTheBlockThatHoldsIt) {
    const struct {
        const char* name;
        std::function<void(const std::string& root)> damage;
        std::string path;
        DamageKind kind;
    } cases[] = {
        {"a flipped byte",
         [](const std::string& root) {
             std::fstream f(root + "data/two.bin", std::ios::in | std::ios::out | std::ios::binary);
             // The byte at 45000 lies within the 90000-byte file and leaves its size unchanged, so
             // the damage shows as kCrc, not kSize.
             f.seekp(45'000);
             f.put('\x7f');
         },
         "data/two.bin", DamageKind::kCrc},
        {"a truncated file", [](const std::string& root) { fs::resize_file(root + "play.exe", 1000); },
         "play.exe", DamageKind::kSize},
        {"a deleted file", [](const std::string& root) { fs::remove(root + "data/deep/three.txt"); },
         "data/deep/three.txt", DamageKind::kMissing},
        {"a link in a file's place",
         [](const std::string& root) {
             fs::remove(root + "data/one.bin");
             // A link in a file's place counts as missing even though its target exists.
             fs::create_symlink(root + "play.exe", root + "data/one.bin");
         },
         "data/one.bin", DamageKind::kMissing},
        {"a deleted empty file", [](const std::string& root) { fs::remove(root + "empty.cfg"); }, "empty.cfg",
         DamageKind::kMissing},
    };
    // Each case works on its own copy, so damage never carries over and install stays whole for
    // the other tests.
    for (const auto& c : cases) {
        test::TempDir copy;
        fs::copy(install.path(), copy.path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        c.damage(copy.path());
        ASSERT_TRUE(test::WriteFile(copy / "extra.dat", "kept"));
        const FolderCheck check = CheckFolder(copy.path(), table, {});
        ASSERT_EQ(check.damaged.size(), 1u) << c.name;
        EXPECT_EQ(check.damaged[0].path, c.path) << c.name;
        EXPECT_EQ(check.damaged[0].kind, c.kind) << c.name;
        const std::optional<std::uint32_t> block = BlockOf(c.path);
        // A file with a block needs exactly that block fetched again, and healBytes equals the
        // block's size.
        if (block) {
            EXPECT_EQ(check.blocks, std::vector<std::uint32_t>{*block}) << c.name;
            EXPECT_EQ(check.ranges, std::vector<ByteRange>{table.blocks[*block]}) << c.name;
            EXPECT_EQ(check.healBytes, table.blocks[*block].size()) << c.name;
        } else {
            // empty.cfg has no block, so healing it fetches nothing.
            EXPECT_TRUE(check.blocks.empty()) << c.name;  // made again without fetching
            EXPECT_EQ(check.healBytes, 0u) << c.name;
        }
        EXPECT_EQ(test::ReadFile(copy / "extra.dat"), "kept") << c.name;
    }
}

TEST_F(FolderCheckTest, DamageInEveryBlockJoinsTheirRanges) {
    // Removing data takes its folders with it, leaving only empty.cfg intact.
    fs::remove_all(install / "data");
    fs::remove(install / "play.exe");
    const FolderCheck check = CheckFolder(install.path(), table, {});
    // Folder entries data and data/deep count as damaged too.
    EXPECT_EQ(check.damaged.size(), table.items.size() - 1);  // all but empty.cfg, folders too
    EXPECT_EQ(check.blocks.size(), table.blocks.size());
    // The blocks are contiguous, so their ranges merge into one, running from 32 to the end of the
    // last block.
    ASSERT_EQ(check.ranges.size(), 1u);
    EXPECT_EQ(check.ranges[0].begin, 32u);
    EXPECT_EQ(check.ranges[0].end, table.blocks.back().end);
}

TEST_F(FolderCheckTest, AStopEndsTheCheckWithoutAVerdict) {
    // The stop flag is set to 1 before the call, so the check stops without giving a verdict.
    std::atomic<std::int32_t> stop{1};
    CheckOptions options;
    options.stop = &stop;
    const FolderCheck check = CheckFolder(install.path(), table, options);
    EXPECT_TRUE(check.stopped);
    EXPECT_FALSE(check.Whole());
}

}  // namespace
}  // namespace orvex
