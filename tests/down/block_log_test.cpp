// The progress log's bytes, its round trip, broken logs, and the rewrites that keep it consistent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "down/progress_log.h"
#include "tests/down/block_test_util.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using namespace std::string_literals;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::unique_ptr<BlockConn> Block(std::int32_t status, std::int32_t connId, std::int64_t start,
                                 std::int64_t length, std::int64_t done, int port) {
    auto b = std::make_unique<BlockConn>();
    b->status = status;
    b->source = {kProtocolHttp, "127.0.0.1", port, "/f.bin", "", "", false};
    b->fileId = 7;
    b->connId = connId;
    b->start = start;
    b->length = length;
    b->done = done;
    return b;
}

// Three blocks of a 10,000,000-byte file: the second half-way, the third finished.
BlockList ThreeBlocks() {
    BlockList blocks;
    blocks.push_back(Block(-1, 1, 0, 3333333, 0, 8081));
    blocks.push_back(Block(-1, 2, 3333333, 3333333, 1000000, 8082));
    blocks.push_back(Block(0, 3, 6666666, 3333334, 3333334, 8083));
    return blocks;
}

// The log as builds before the check trailer wrote it: the body is the records alone.
const std::string kOldFormat =
    // body length 217 (file 221 - 4), 3 records
    "\xd9\x00\x00\x00"
    "\x03\x00\x00\x00"s
    // record 1 at 8: status -1, protocol 1, file 7, connection 1, offset 8
    "\xff\xff\xff\xff\x01\x00\x00\x00\x07\x00\x00\x00\x01\x00\x00\x00\x08\x00\x00\x00"s
    // start 0, length 3,333,333, done 0 (low half, high half)
    "\x00\x00\x00\x00\x00\x00\x00\x00"
    "\xd5\xdc\x32\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00"s
    // host, path, user, password, port 8081, chunk 204800
    "127.0.0.1\0/f.bin\0\0\0"s
    "\x91\x1f\x00\x00\x00\x20\x03\x00"s
    // record 2 at 79: start 3,333,333, length 3,333,333, done 1,000,000
    "\xff\xff\xff\xff\x01\x00\x00\x00\x07\x00\x00\x00\x02\x00\x00\x00\x4f\x00\x00\x00"
    "\xd5\xdc\x32\x00\x00\x00\x00\x00"
    "\xd5\xdc\x32\x00\x00\x00\x00\x00"
    "\x40\x42\x0f\x00\x00\x00\x00\x00"
    "127.0.0.1\0/f.bin\0\0\0"
    "\x92\x1f\x00\x00\x00\x20\x03\x00"s
    // record 3 at 150: status 0, start 6,666,666, length and done 3,333,334
    "\x00\x00\x00\x00\x01\x00\x00\x00\x07\x00\x00\x00\x03\x00\x00\x00\x96\x00\x00\x00"
    "\xaa\xb9\x65\x00\x00\x00\x00\x00"
    "\xd6\xdc\x32\x00\x00\x00\x00\x00"
    "\xd6\xdc\x32\x00\x00\x00\x00\x00"
    "127.0.0.1\0/f.bin\0\0\0"
    "\x93\x1f\x00\x00\x00\x20\x03\x00"s;

// Offsets of the check trailer and of its three slots in kGolden.
constexpr std::size_t kTrailerAt = 221;
constexpr std::size_t kSlotAt[3] = {229, 269, 309};

// The same blocks as written today: body length 345 (file 349 - 4), the records as before, then
// the check trailer: the tag, the count and one empty 40-byte slot per block.
const std::string kGolden =
    "\x59\x01\x00\x00"s + kOldFormat.substr(4) + "OXCK\x03\x00\x00\x00"s + std::string(3 * 40, '\0');

TEST(BlockLog, ThreeBlockPlanWritesGoldenBytes) {
    TempDir dir;
    BlockList blocks = ThreeBlocks();
    std::unique_ptr<ProgressLog> log;
    ASSERT_TRUE(createlog(dir / "f.bin", blocks, &log));
    EXPECT_EQ(ReadFile(dir / "f.bin.dat"), kGolden);
    EXPECT_EQ(blocks[0]->logOffset, 8);
    EXPECT_EQ(blocks[1]->logOffset, 79);
    EXPECT_EQ(blocks[2]->logOffset, 150);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(blocks[i]->checkOffset, static_cast<std::int32_t>(kSlotAt[i])) << i;
    }
    EXPECT_EQ(blocks[0]->log, log.get());
    EXPECT_EQ(kGolden.substr(kTrailerAt, 4), "OXCK");
}

// A log written before the trailer existed still loads (without checks), and a reader that stops
// after the records, as those builds do, reads today's log the same way.
TEST(BlockLog, LogsWithAndWithoutChecksReadBothWays) {
    BlockList old;
    bool hasChecks = true;
    ASSERT_TRUE(ParseProgressLog(kOldFormat, &old, &hasChecks));
    EXPECT_FALSE(hasChecks);
    ASSERT_EQ(old.size(), 3u);
    EXPECT_EQ(old[1]->done.load(), 1000000);
    EXPECT_EQ(old[1]->check, BlockCheck{});
    EXPECT_EQ(old[1]->checkOffset, 0);

    BlockList blocks = ThreeBlocks();
    blocks[1]->check = {65536, 0x1122334455667788ull, 4333333, 4096, 0x8877665544332211ull};
    const std::string bytes =
        SerializeProgressLog({blocks[0].get(), blocks[1].get(), blocks[2].get()}, nullptr);
    BlockList back;
    ASSERT_TRUE(ParseProgressLog(bytes, &back, &hasChecks));
    EXPECT_TRUE(hasChecks);
    EXPECT_EQ(back[1]->check, blocks[1]->check);
    EXPECT_EQ(back[0]->check, BlockCheck{});
    EXPECT_EQ(back[1]->checkOffset, static_cast<std::int32_t>(kSlotAt[1]));
    // The records are byte for byte those of the old form: only the body length and the trailer
    // were added.
    EXPECT_EQ(bytes.substr(4, kTrailerAt - 4), kOldFormat.substr(4));
}

TEST(BlockLog, RoundTripKeepsEveryField) {
    BlockList blocks = ThreeBlocks();
    // A position past 4 GiB needs both halves; an FTP login with the default password is kept.
    blocks[0]->start = 0x100000002LL;
    blocks[0]->length = 0x200000003LL;
    blocks[0]->done = 0x100000000LL;
    blocks[0]->source = {kProtocolFtp, "mirror.example", 2121, "/pub/f.bin", "anonymous", "Nobody@", false};
    const std::string bytes = SerializeProgressLog({blocks[0].get(), blocks[1].get()}, nullptr);

    BlockList back;
    ASSERT_TRUE(ParseProgressLog(bytes, &back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->start, 0x100000002LL);
    EXPECT_EQ(back[0]->length, 0x200000003LL);
    EXPECT_EQ(back[0]->done.load(), 0x100000000LL);
    EXPECT_EQ(back[0]->source, blocks[0]->source);
    EXPECT_EQ(back[0]->status.load(), -1);
    EXPECT_EQ(back[0]->chunkSize, kBlockChunkSize);
    EXPECT_EQ(back[1]->source, blocks[1]->source);
    EXPECT_EQ(back[1]->connId, 2);
    EXPECT_EQ(back[1]->fileId, 7);
    EXPECT_EQ(back[1]->logOffset, static_cast<std::int32_t>(8 + SerializeBlockRecord(*blocks[0], 8).size()));
}

TEST(BlockLog, PasswordFromTheUrlIsNeverSaved) {
    auto b = Block(-1, 1, 0, 10, 0, 21);
    b->source = {kProtocolFtp, "h", 21, "/f", "joe", "secret", true};
    const std::string record = SerializeBlockRecord(*b, 8);
    EXPECT_EQ(record.find("secret"), std::string::npos);
    EXPECT_NE(record.find("h\0/f\0joe\0\0"s), std::string::npos);
    EXPECT_EQ(record.size(), 56u + 1 + 2 + 3);
}

struct BrokenCase {
    const char* name;
    std::string bytes;
};

std::string WithU32At(std::string bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return bytes;
}

TEST(BlockLog, BrokenLogsCountAsAbsent) {
    const std::string longHost = WithU32At("\x00\x00\x00\x00\x01\x00\x00\x00"s + kOldFormat.substr(8, 44) +
                                               std::string(1024, 'h') + "\0/f\0\0\0"s + std::string(8, '\0'),
                                           0, static_cast<std::uint32_t>(4 + 44 + 1024 + 6 + 8));
    // The record cases use the old form, where nothing follows the records.
    const BrokenCase cases[] = {
        {"body length 0", WithU32At(kOldFormat, 0, 0)},
        {"empty file", ""},
        {"short read", kOldFormat.substr(0, 150)},
        {"body length past the file", WithU32At(kOldFormat, 0, 400)},
        {"count 0", WithU32At(kOldFormat, 4, 0)},
        {"count negative", WithU32At(kOldFormat, 4, 0xffffffffu)},
        {"records past the end", WithU32At(kOldFormat, 4, 4)},
        {"record cut by the body length", WithU32At(kOldFormat, 0, 210)},
        {"host longer than 1023", longHost},
        {"today's log cut short", kGolden.substr(0, kGolden.size() - 1)},
        {"check count differs from the records'", WithU32At(kGolden, kTrailerAt + 4, 2)},
        {"check slots cut by the body length",
         WithU32At(kGolden, 0, static_cast<std::uint32_t>(kGolden.size() - 12))},
    };
    for (const auto& c : cases) {
        BlockList blocks;
        EXPECT_FALSE(ParseProgressLog(c.bytes, &blocks)) << c.name;
        EXPECT_TRUE(blocks.empty()) << c.name;
    }
    BlockList blocks;
    EXPECT_TRUE(ParseProgressLog(kGolden + "trailing", &blocks)) << "bytes past the body are not read";
    EXPECT_TRUE(ParseProgressLog(WithU32At(kOldFormat + "junk", 0, 221), &blocks))
        << "untagged bytes after the records are not read";
}

TEST(BlockLog, LoadlogReadsBackAndRefusesBrokenFiles) {
    TempDir dir;
    std::unique_ptr<ProgressLog> log;
    BlockList blocks;
    EXPECT_FALSE(loadlog(dir / "absent.bin", &blocks, &log));

    ASSERT_TRUE(WriteFile(dir / "f.bin.dat", kGolden));
    ASSERT_TRUE(loadlog(dir / "f.bin", &blocks, &log));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1]->done.load(), 1000000);
    EXPECT_EQ(blocks[2]->status.load(), 0);
    EXPECT_EQ(blocks[2]->log, log.get());
    log.reset();

    ASSERT_TRUE(WriteFile(dir / "f.bin.dat", WithU32At(kGolden, 0, 0)));
    BlockList none;
    EXPECT_FALSE(loadlog(dir / "f.bin", &none, &log));
    EXPECT_EQ(log, nullptr);
}

TEST(BlockLog, AnOpenLogIsExclusiveToItsTask) {
    TempDir dir;
    BlockList blocks = ThreeBlocks();
    std::unique_ptr<ProgressLog> log;
    ASSERT_TRUE(createlog(dir / "f.bin", blocks, &log));
    BlockList other;
    std::unique_ptr<ProgressLog> otherLog;
    EXPECT_FALSE(loadlog(dir / "f.bin", &other, &otherLog));
    EXPECT_FALSE(createlog(dir / "f.bin", ThreeBlocks(), &otherLog));
    EXPECT_EQ(ReadFile(dir / "f.bin.dat"), kGolden) << "a second task must not empty the log";
}

TEST(BlockLog, SaveBlockRecordRewritesOnlyThatRecord) {
    TempDir dir;
    BlockList blocks = ThreeBlocks();
    std::unique_ptr<ProgressLog> log;
    ASSERT_TRUE(createlog(dir / "f.bin", blocks, &log));
    blocks[1]->done = 2000000;
    ASSERT_TRUE(SaveBlockRecord(*blocks[1]));

    std::string expected = kGolden;
    expected.replace(79 + 36, 8, "\x80\x84\x1e\x00\x00\x00\x00\x00"s);  // 2,000,000
    EXPECT_EQ(ReadFile(dir / "f.bin.dat"), expected);

    BlockConn unlogged;
    EXPECT_TRUE(SaveBlockRecord(unlogged));
}

// After a chunk, the block's record and its check slot are rewritten: the tail sample is the last
// 4096 bytes of the chunk, the head sample is read back from the target once the block holds
// 65536 bytes, and a resume check against the target finds them, or finds a change.
TEST(BlockLog, SavedProgressCarriesChecksThatCatchAChangedTarget) {
    TempDir dir;
    const std::string content = test::PatternBytes(300000, 3);
    ASSERT_TRUE(WriteFile(dir / "f.bin", std::string(content.size(), '\0')));
    const int fd = ::open((dir / "f.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    BlockList blocks;
    blocks.push_back(Block(-1, 1, 0, 150000, 0, 8081));
    blocks.push_back(Block(-1, 2, 150000, 150000, 0, 8082));
    std::unique_ptr<ProgressLog> log;
    ASSERT_TRUE(createlog(dir / "f.bin", blocks, &log));
    for (auto& b : blocks) {
        b->outputFd = fd;
    }
    // Block 0 gets two chunks of 40,000 bytes, block 1 one of 1,000.
    auto write = [&](BlockConn& b, std::size_t n) {
        const std::size_t at = static_cast<std::size_t>(b.start + b.done);
        ASSERT_EQ(::pwrite(fd, content.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
        b.done += static_cast<std::int64_t>(n);
        ASSERT_TRUE(SaveBlockProgress(b, content.data() + at, n));
    };
    write(*blocks[0], 40000);
    EXPECT_EQ(blocks[0]->check.headLength, 0) << "no head sample before the block holds 65536 bytes";
    write(*blocks[0], 40000);
    write(*blocks[1], 1000);
    EXPECT_EQ(blocks[0]->check.headLength, 65536);
    EXPECT_EQ(blocks[0]->check.headHash, CheckHash(content.data(), 65536));
    EXPECT_EQ(blocks[0]->check.tailEnd, 80000);
    EXPECT_EQ(blocks[0]->check.tailHash, CheckHash(content.data() + 80000 - 4096, 4096));
    EXPECT_EQ(blocks[1]->check.tailLength, 1000);

    BlockList back;
    ASSERT_TRUE(ParseProgressLog(ReadFile(dir / "f.bin.dat"), &back));
    EXPECT_EQ(back[0]->check, blocks[0]->check);
    EXPECT_EQ(back[1]->check, blocks[1]->check);
    EXPECT_EQ(back[0]->done.load(), 80000);
    bool unchecked = true;
    EXPECT_TRUE(TargetMatchesChecks(fd, back, &unchecked));
    EXPECT_FALSE(unchecked);

    struct Change {
        const char* name;
        std::size_t at;  // one byte changed here
        bool caught;
    };
    const Change changes[] = {
        {"in the head sample", 100, true},          {"in block 0's tail sample", 79000, true},
        {"in block 1's tail sample", 150500, true}, {"between the samples", 70000, false},
        {"past every claimed byte", 200000, false},
    };
    for (const Change& c : changes) {
        char was = 0;
        ASSERT_EQ(::pread(fd, &was, 1, static_cast<off_t>(c.at)), 1);
        const char other = static_cast<char>(was ^ 0x5a);
        ASSERT_EQ(::pwrite(fd, &other, 1, static_cast<off_t>(c.at)), 1);
        EXPECT_EQ(TargetMatchesChecks(fd, back, nullptr), !c.caught) << c.name;
        ASSERT_EQ(::pwrite(fd, &was, 1, static_cast<off_t>(c.at)), 1);
    }

    // Samples that lie outside what their block claims are taken for a foreign log.
    back[1]->check.tailEnd = 150000 + 2000;
    EXPECT_FALSE(TargetMatchesChecks(fd, back, nullptr));
    back[1]->check = BlockCheck{};
    EXPECT_TRUE(TargetMatchesChecks(fd, back, &unchecked));
    EXPECT_TRUE(unchecked) << "block 1 claims bytes no sample covers";
    log.reset();
    ::close(fd);
}

TEST(BlockLog, ChangedSourceRewritesTheWholeLogConsistently) {
    TempDir dir;
    BlockList blocks = ThreeBlocks();
    std::unique_ptr<ProgressLog> log;
    ASSERT_TRUE(createlog(dir / "f.bin", blocks, &log));

    // The first block is redirected to a longer path: every later record moves.
    BlockSource moved = blocks[0]->source;
    moved.host = "mirror-two.example";
    moved.path = "/downloads/f.bin";
    ASSERT_TRUE(ChangeBlockSource(*blocks[0], moved));
    blocks[2]->done = 3333334;
    blocks[1]->done = 1500000;
    ASSERT_TRUE(SaveBlockRecord(*blocks[1]));

    std::string bytes = ReadFile(dir / "f.bin.dat");
    BlockList back;
    ASSERT_TRUE(ParseProgressLog(bytes, &back));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0]->source.host, "mirror-two.example");
    EXPECT_EQ(back[0]->source.path, "/downloads/f.bin");
    EXPECT_EQ(back[1]->done.load(), 1500000);
    EXPECT_EQ(back[2]->start, 6666666);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i]->logOffset, blocks[i]->logOffset) << i;
        // The offset field of each record repeats where it lies.
        std::int32_t stored = 0;
        std::memcpy(&stored, bytes.data() + back[i]->logOffset + 16, 4);
        EXPECT_EQ(stored, back[i]->logOffset) << i;
    }

    // Back to a shorter source: the file shrinks with it.
    ASSERT_TRUE(ChangeBlockSource(*blocks[0], ThreeBlocks()[0]->source));
    blocks[1]->done = 1000000;
    ASSERT_TRUE(SaveBlockRecord(*blocks[1]));
    EXPECT_EQ(ReadFile(dir / "f.bin.dat"), kGolden);
}

}  // namespace
}  // namespace orvex
