// The progress log's bytes, its round trip, broken logs, and the rewrites that keep it consistent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "down/progress_log.h"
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

const std::string kGolden =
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

TEST(BlockLog, ThreeBlockPlanWritesGoldenBytes) {
    TempDir dir;
    BlockList blocks = ThreeBlocks();
    std::unique_ptr<ProgressLog> log;
    ASSERT_TRUE(createlog(dir / "f.bin", blocks, &log));
    EXPECT_EQ(ReadFile(dir / "f.bin.dat"), kGolden);
    EXPECT_EQ(blocks[0]->logOffset, 8);
    EXPECT_EQ(blocks[1]->logOffset, 79);
    EXPECT_EQ(blocks[2]->logOffset, 150);
    EXPECT_EQ(blocks[0]->log, log.get());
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
    const std::string longHost = WithU32At("\x00\x00\x00\x00\x01\x00\x00\x00"s + kGolden.substr(8, 44) +
                                               std::string(1024, 'h') + "\0/f\0\0\0"s + std::string(8, '\0'),
                                           0, static_cast<std::uint32_t>(4 + 44 + 1024 + 6 + 8));
    const BrokenCase cases[] = {
        {"body length 0", WithU32At(kGolden, 0, 0)},
        {"empty file", ""},
        {"short read", kGolden.substr(0, 150)},
        {"body length past the file", WithU32At(kGolden, 0, 400)},
        {"count 0", WithU32At(kGolden, 4, 0)},
        {"count negative", WithU32At(kGolden, 4, 0xffffffffu)},
        {"records past the end", WithU32At(kGolden, 4, 4)},
        {"record cut by the body length", WithU32At(kGolden, 0, 210)},
        {"host longer than 1023", longHost},
    };
    for (const auto& c : cases) {
        BlockList blocks;
        EXPECT_FALSE(ParseProgressLog(c.bytes, &blocks)) << c.name;
        EXPECT_TRUE(blocks.empty()) << c.name;
    }
    BlockList blocks;
    EXPECT_TRUE(ParseProgressLog(kGolden + "trailing", &blocks)) << "bytes past the body are not read";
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
