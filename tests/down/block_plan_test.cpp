// Planning a block task: sources accepted by length, blocks cut from the size, the choice of a slow
// block to move, and FTP URLs with their login defaults.
#include <gtest/gtest.h>

#include <map>

#include "down/block_supervisor.h"
#include "down/block_task.h"
#include "down/block_thread.h"
#include "down/ftp.h"
#include "platform/files.h"
#include "tests/down/log_capture.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using test::LogCapture;
using test::TempDir;

std::vector<BlockSource> HttpSources(int count) {
    std::vector<BlockSource> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({kProtocolHttp, "127.0.0.1", 8000 + i, "/f.bin", "", "", false});
    }
    return out;
}

// Each block gets the file size divided by the source count, rounded down, and the last block also
// takes the remainder: 10,000,000 over 3 gives 3,333,333 twice and then 3,333,334.
TEST(BlockPlan, EqualBlocksWithTheLastToTheEnd) {
    struct Case {
        std::int64_t size;
        int sources;
        // Expected start and length of each block in order; an empty list means PlanBlocks must
        // return no blocks at all.
        std::vector<std::pair<std::int64_t, std::int64_t>> blocks;  // start, length
    };
    // With 2 bytes over 3 sources each share rounds down to 0, so two empty blocks sit at 0 and
    // the last covers both bytes; a size of 0 or -1, or no sources, yields no plan.
    const Case cases[] = {
        {10000000, 3, {{0, 3333333}, {3333333, 3333333}, {6666666, 3333334}}},
        {10000000, 2, {{0, 5000000}, {5000000, 5000000}}},
        {7, 1, {{0, 7}}},
        {2, 3, {{0, 0}, {0, 0}, {0, 2}}},
        {0, 3, {}},
        {-1, 2, {}},
        {100, 0, {}},
    };
    for (const auto& c : cases) {
        // The 5 passed here is the file id that every block must carry.
        BlockList blocks = PlanBlocks(c.size, HttpSources(c.sources), 5);
        ASSERT_EQ(blocks.size(), c.blocks.size()) << c.size << "/" << c.sources;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i]->start, c.blocks[i].first) << c.size << " block " << i;
            EXPECT_EQ(blocks[i]->length, c.blocks[i].second) << c.size << " block " << i;
            EXPECT_EQ(blocks[i]->done.load(), 0);
            EXPECT_EQ(blocks[i]->status.load(), -1);
            // Block i takes source i, in list order.
            EXPECT_EQ(blocks[i]->source.port, 8000 + static_cast<int>(i));
            EXPECT_EQ(blocks[i]->fileId, 5);
        }
        // Only the first two blocks are compared, and their connection ids must rise.
        if (blocks.size() > 1) {
            EXPECT_GT(blocks[1]->connId, blocks[0]->connId);
        }
        // Empty plans are skipped because BlocksCoverFile is only meaningful for a non-empty list.
        if (!blocks.empty()) {
            EXPECT_TRUE(BlocksCoverFile(blocks, c.size));
        }
    }
}

// Each case alters a fresh three-block plan of 10,000,000 bytes and checks BlocksCoverFile against
// the given size: a size mismatch, a one-byte gap, or done past a block's length is rejected,
// while done equal to the length is accepted.
TEST(BlockPlan, ResumedBlocksMustDescribeThisFile) {
    struct Case {
        const char* name;
        // A captureless lambda, so it converts to this plain function pointer.
        void (*change)(BlockList&);
        std::int64_t size;
        bool covers;
    };
    const Case cases[] = {
        {"as planned", [](BlockList&) {}, 10000000, true},
        {"the file grew", [](BlockList&) {}, 10000001, false},
        {"a gap", [](BlockList& b) { b[1]->start += 1; }, 10000000, false},
        {"done past the block", [](BlockList& b) { b[0]->done = b[0]->length + 1; }, 10000000, false},
        {"done within the block", [](BlockList& b) { b[0]->done = b[0]->length; }, 10000000, true},
    };
    for (const auto& c : cases) {
        BlockList blocks = PlanBlocks(10000000, HttpSources(3), 1);
        c.change(blocks);
        EXPECT_EQ(BlocksCoverFile(blocks, c.size), c.covers) << c.name;
    }
}

// PickSlowBlock: the finished block f averaged 10 bytes/ms (10,000 bytes in 1,000 ms), so the
// threshold is 6.0 bytes/ms.
TEST(BlockPlan, PickSlowBlockThresholds) {
    // speed and bytesLeft describe the second block; expected is its index in conns, or -1 when
    // none is picked.
    struct Case {
        const char* name;
        double speed;
        std::int64_t bytesLeft;
        int expected;
    };
    // The speed must be strictly below the threshold, and more than 20,480 bytes must remain for a
    // block to move; a block with nothing left is never picked.
    const Case cases[] = {
        {"5.9 bytes/ms is slow", 5.9, 1000000, 1},    {"6.0 bytes/ms is not", 6.0, 1000000, -1},
        {"20481 bytes left may move", 0.0, 20481, 1}, {"20480 bytes left stay", 0.0, 20480, -1},
        {"a finished block stays", 0.0, 0, -1},
    };
    LogCapture captured;
    for (const auto& c : cases) {
        // f has 10,000 bytes beyond doneAtStart and started at tick 5000, so with the 6000 passed
        // below as the current tick it ran 1000 ms.
        BlockConn f;
        f.length = 20000;
        f.done = 20000;
        f.doneAtStart = 10000;
        f.startTick = 5000;
        BlockConn other;
        other.length = 2000000;
        other.done = other.length - c.bytesLeft;
        other.SetSpeed(c.speed);
        std::vector<BlockConn*> conns{&f, &other};
        EXPECT_EQ(PickSlowBlock(f, conns, 6000), c.expected) << c.name;
        // PickSlowBlock stores f's average on f in every case, whether or not a block is picked.
        EXPECT_DOUBLE_EQ(f.Speed(), 10.0) << c.name;
    }
    // The threshold is logged with two decimals, and the 5.9 case logs a line naming id 1 with its
    // speed.
    EXPECT_GT(captured.Count("sp: 6.00"), 0);
    EXPECT_GT(captured.Count("sp id: 1, sp: 5.90"), 0);

    // A finished block with no other connection has nothing to take over.
    BlockConn alone;
    alone.length = 100;
    alone.done = 100;
    std::vector<BlockConn*> one{&alone};
    EXPECT_EQ(PickSlowBlock(alone, one, 1000), -1);
}

// Blocks 1, 2 and 4 each have speed 0 and 1,000,000 bytes left, so all qualify; over 200 calls
// each must come up at least once, while f itself and the fast block never do.
TEST(BlockPlan, PickSlowBlockChoosesAmongCandidatesAtRandom) {
    BlockConn f;
    f.length = f.done = 1000000;
    f.startTick = 0;
    std::vector<std::unique_ptr<BlockConn>> others;
    std::vector<BlockConn*> conns{&f};
    for (int i = 0; i < 4; ++i) {
        others.push_back(std::make_unique<BlockConn>());
        others.back()->length = 1000000;
        // others[2] sits at index 3 of conns because f occupies index 0.
        others.back()->SetSpeed(i == 2 ? 1e9 : 0.0);  // block 3 (index 3 in conns) is fast
        conns.push_back(others.back().get());
    }
    // Counts how often each index, or -1, is returned.
    std::map<int, int> seen;
    for (int i = 0; i < 200; ++i) {
        ++seen[PickSlowBlock(f, conns, 1000)];
    }
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_EQ(seen.count(3), 0u);
    EXPECT_EQ(seen.count(-1), 0u);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
    EXPECT_GT(seen[4], 0);
}

// A throttled mirror sends a second's worth at once: a running block's speed figure is its rate
// over the last second or two, not that of the burst it just took, and a stall brings it to 0.
// During its first second a connection shows its rate since it began.
TEST(BlockPlan, ARunningBlocksSpeedIsItsRecentRateNotItsLastBurst) {
    // Each receive brings kChunk bytes 1 ms after the previous one, seven times per second, so the
    // rate over any whole second is kBurst.
    constexpr std::int64_t kChunk = kBlockChunkSize;
    constexpr std::int64_t kBurst = 7 * kChunk;  // bytes per second, taken in 7 receives 1 ms apart
    constexpr double kRate = kBurst / 1000.0;    // bytes per ms
    // Starts at tick 50000 with 0 bytes done, matching the first tick used below.
    BlockRate rate(50000, 0);
    std::int64_t done = 0;
    std::uint32_t tick = 50000;
    // Ticks run from 50001 to 50007 in the first second, then from 51001 to 51007, and so on up to
    // the fifth second.
    for (int second = 0; second < 5; ++second) {
        for (int k = 1; k <= 7; ++k) {
            done += kChunk;
            tick = 50000 + static_cast<std::uint32_t>(second * 1000 + k);
            const double figure = rate.Update(tick, done);
            if (second == 0) {
                // In the first second the figure is the average since the start: after receive k,
                // done is k chunks over k ms, so it equals kChunk bytes per ms.
                EXPECT_DOUBLE_EQ(figure, static_cast<double>(done) / k);
            } else {
                // Later figures stay within twice the per-second rate, far below the kChunk bytes
                // per ms of the burst itself.
                EXPECT_LE(figure, 2 * kRate) << "second " << second << ", receive " << k;
                EXPECT_GT(figure, 0.0);
            }
        }
    }
    // 995 ms after the last receive, the figure still reflects at least half of the recent rate.
    EXPECT_GE(rate.Update(tick + 995, done), 0.5 * kRate);
    // Nothing more for 8 s (the receive time limit), then the connection gives up.
    EXPECT_EQ(rate.Update(tick + 8995, done), 0.0);
}

// SplitFtpUrl returns 0 or -1; without a user it fills in anonymous, without a password Nobody@,
// and without a port 21, and the scheme is matched regardless of case.
TEST(BlockPlan, SplitFtpUrl) {
    struct Case {
        const char* url;
        int result;
        // passwordFromUrl is true only when a colon follows the user, even if the password after
        // it is empty.
        FtpUrlParts parts;
    };
    const Case cases[] = {
        {"ftp://joe:pw@H:2121/pub/f.bin", 0, {"H", 2121, "/pub/f.bin", "joe", "pw", true}},
        {"ftp://H/f.bin", 0, {"H", 21, "/f.bin", "anonymous", "Nobody@", false}},
        {"FTP://joe@H/f.bin", 0, {"H", 21, "/f.bin", "joe", "Nobody@", false}},
        {"ftp://joe:@H:21/f", 0, {"H", 21, "/f", "joe", "", true}},
        {"ftp://H", -1, {}},
        {"ftp://H:12345678/f", -1, {}},
        {"ftp://H:abc/f", -1, {}},
    };
    for (const auto& c : cases) {
        FtpUrlParts parts;
        // The parts are compared only on success, because failing cases leave them unspecified.
        ASSERT_EQ(SplitFtpUrl(c.url, parts), c.result) << c.url;
        if (c.result == 0) {
            EXPECT_EQ(parts.host, c.parts.host) << c.url;
            EXPECT_EQ(parts.port, c.parts.port) << c.url;
            EXPECT_EQ(parts.path, c.parts.path) << c.url;
            EXPECT_EQ(parts.user, c.parts.user) << c.url;
            EXPECT_EQ(parts.password, c.parts.password) << c.url;
            EXPECT_EQ(parts.passwordFromUrl, c.parts.passwordFromUrl) << c.url;
        }
    }
}

// Lengths the planning tests pretend the mirrors report.
std::map<std::string, std::int64_t>& FakeLengths() {
    // A single map shared by every test here; each test assigns it before planning.
    static std::map<std::string, std::int64_t> lengths;
    return lengths;
}
// The stop flag is ignored, and an unknown URL reports -1, as a failed query would.
std::int64_t FakeLength(const char* url, const StopFlag*) {
    auto it = FakeLengths().find(url);
    return it == FakeLengths().end() ? -1 : it->second;
}

// The first entry's length becomes the file size, and a later entry whose length differs is
// dropped and logged; https and unknown schemes are refused with their own log line.
TEST(BlockPlan, SourcesAreTheMirrorsOfTheFirstLength) {
    FakeLengths() = {{"http://a/d/f.bin", 10000000}, {"http://b/f.bin", 10000000},
                     {"http://c/f.bin", 9999999},    {"https://s/f.bin", 10000000},
                     {"ftp://f/f.bin", -1},          {"weird://w/f.bin", 0}};
    // 9 characters of prefix plus 1015 make an entry of exactly 1024 characters before the line
    // end, which the last case shows is too long.
    const std::string longEntry = "http://a/" + std::string(1015, 'x') + "\r\n";
    struct Case {
        const char* name;
        const char* list;
        bool ok;
        std::int64_t size;
        std::vector<std::string> sources;
        std::vector<std::string> logLines;
    };
    // A list with no line end, or with an entry lacking a slash before a line end, fails outright;
    // a final entry after the last line end is still compared, and one without a slash is only
    // logged.
    const Case cases[] = {
        {"equal mirrors",
         "http://a/d/f.bin\r\nhttp://b/f.bin\r\n",
         true,
         10000000,
         {"http://a/d/f.bin", "http://b/f.bin"},
         {}},
        {"another length is dropped",
         "http://a/d/f.bin\r\nhttp://c/f.bin\r\nhttp://b/f.bin\r\n",
         true,
         10000000,
         {"http://a/d/f.bin", "http://b/f.bin"},
         {"size equal fail: http://c/f.bin"}},
        {"a failed first query sets the size to -1",
         "http://x/f.bin\r\nhttp://a/d/f.bin\r\n",
         true,
         -1,
         {"http://x/f.bin"},
         {"size equal fail: http://a/d/f.bin"}},
        {"an entry after the last line end is compared",
         "http://a/d/f.bin\r\nhttp://b/f.bin",
         true,
         10000000,
         {"http://a/d/f.bin", "http://b/f.bin"},
         {}},
        {"and dropped when it differs",
         "http://a/d/f.bin\r\nhttp://c/f.bin",
         true,
         10000000,
         {"http://a/d/f.bin"},
         {"size equal fail: http://c/f.bin"}},
        {"https is refused",
         "https://s/f.bin\r\nhttp://a/d/f.bin\r\n",
         true,
         10000000,
         {"http://a/d/f.bin"},
         {"source refused: https://s/f.bin\n"}},
        {"unknown schemes are refused",
         "weird://w/f.bin\r\nhttp://a/d/f.bin\r\n",
         true,
         10000000,
         {"http://a/d/f.bin"},
         {"source refused: weird://w/f.bin\n"}},
        {"an ftp-only list has no size", "ftp://f/f.bin\r\n", true, -1, {"ftp://f/f.bin"}, {}},
        {"ftp after http is dropped",
         "http://a/d/f.bin\r\nftp://f/f.bin\r\n",
         true,
         10000000,
         {"http://a/d/f.bin"},
         {"size equal fail: ftp://f/f.bin"}},
        {"no line end", "http://a/d/f.bin", false, 0, {}, {"no find \\r\\n\n"}},
        {"no slash", "nothing\r\n", false, 0, {}, {"input szUrl error\n"}},
        {"an entry without a slash", "abc\r\nhttp://a/d/f.bin\r\n", false, 0, {}, {"input szUrl error\n"}},
        {"a tail without a slash only logs",
         "http://a/d/f.bin\r\nabc",
         true,
         10000000,
         {"http://a/d/f.bin"},
         {"input szUrl error\n"}},
        {"an entry of 1024 characters", longEntry.c_str(), false, 0, {}, {"input szUrl error\n"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        LogCapture captured;
        CDownN1 task(1);
        BlockJob job;
        job.task = &task;
        job.queryLength = &FakeLength;
        // Log lines are checked for both outcomes, and the planned file only when planning
        // succeeds.
        ASSERT_EQ(PlanSources(job, c.list, dir.path().c_str()), c.ok) << c.name;
        for (const auto& line : c.logLines) {
            EXPECT_GT(captured.Count(line), 0) << c.name << ": " << line;
        }
        if (!c.ok) {
            continue;
        }
        ASSERT_TRUE(job.file) << c.name;
        EXPECT_EQ(job.file->size, c.size) << c.name;
        EXPECT_EQ(job.file->sources, c.sources) << c.name;
        // The file name comes from the last path segment of the URL.
        EXPECT_EQ(job.file->name, "f.bin") << c.name;
        EXPECT_EQ(job.file->directory, dir.path()) << c.name;
    }
}

// An empty directory fails, missing levels are created, and a regular file in the path fails, each
// with its own log line; a null list fails as well.
TEST(BlockPlan, DirectoryInputs) {
    TempDir dir;
    CDownN1 task(1);
    struct Case {
        const char* name;
        std::string directory;
        bool ok;
        const char* line;
    };
    const Case cases[] = {
        {"empty", "", false, "input szPath error\n"},
        {"missing levels are made", dir / "a/b", true, nullptr},
        {"a file in the way", dir / "plain/sub", false, "JudgeDir error\n"},
    };
    // plain is written as a regular file before the loop so that dir/plain/sub runs into it.
    ASSERT_TRUE(test::WriteFile(dir / "plain", "x"));
    FakeLengths() = {{"http://a/f.bin", 10}};
    for (const auto& c : cases) {
        LogCapture captured;
        BlockJob job;
        job.task = &task;
        job.queryLength = &FakeLength;
        EXPECT_EQ(PlanSources(job, "http://a/f.bin\r\n", c.directory.c_str()), c.ok) << c.name;
        if (c.line != nullptr) {
            EXPECT_GT(captured.Count(c.line), 0) << c.name;
        } else {
            // The stored directory gets a trailing slash appended.
            EXPECT_EQ(job.file->directory, c.directory + "/") << c.name;
        }
    }
    LogCapture captured;
    BlockJob job;
    job.task = &task;
    // queryLength is left unset for this call, which takes the null-list path.
    EXPECT_FALSE(PlanSources(job, nullptr, dir.path().c_str()));
    EXPECT_GT(captured.Count("input null\n"), 0);
}

// When the first query fails, whether from an unknown HTTP mirror or an FTP-only list, the size
// stays -1, and BlockTransfer returns 0 without creating the target.
TEST(BlockPlan, AFailedFirstQueryEndsWithoutOpeningTheTarget) {
    TempDir dir;
    FakeLengths() = {{"http://a/f.bin", 100}};
    for (const char* list : {"http://x/f.bin\r\nhttp://a/f.bin\r\n", "ftp://f/f.bin\r\n"}) {
        CDownN1 task(1);
        BlockJob job;
        job.task = &task;
        job.queryLength = &FakeLength;
        ASSERT_TRUE(PlanSources(job, list, dir.path().c_str()));
        EXPECT_EQ(BlockTransfer(job, nullptr, 100), 0) << list;
        EXPECT_FALSE(FileExists(dir / "f.bin")) << list;
    }
}

// With the task's stop flag already set, PlanSources still returns true but leaves job.file empty,
// and BlockTransfer then returns 0.
TEST(BlockPlan, AStopDuringTheQueriesLeavesNoFileRecord) {
    TempDir dir;
    FakeLengths() = {{"http://a/f.bin", 100}};
    CDownN1 task(1);
    task.m_stop = 1;
    BlockJob job;
    job.task = &task;
    job.queryLength = &FakeLength;
    ASSERT_TRUE(PlanSources(job, "http://a/f.bin\r\n", dir.path().c_str()));
    EXPECT_FALSE(job.file);
    EXPECT_EQ(BlockTransfer(job, nullptr, 100), 0);
}

}  // namespace
}  // namespace orvex
