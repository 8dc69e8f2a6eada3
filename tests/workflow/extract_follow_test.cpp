// The extraction reading an archive while its transfer in pieces still writes it: reads wait for
// their bytes (a byte read early would be a zero from the sparse temporary and fail the CRC), a stop
// ends the wait, and a transfer that ends without the bytes is told apart from a damaged archive.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "down/piece_ranges.h"
#include "tests/support/temp_dir.h"
#include "tests/workflow/extract_fixtures.h"
#include "workflow/extract_archive.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

std::string Bytes(std::size_t n, unsigned seed, bool random) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = random ? static_cast<char>(gen() & 0xff) : static_cast<char>('a' + (i / 7) % 26);
    return s;
}

enum class Feed {
    kEveryPiece,   // the last piece first, then the others in order, as the transfer sends them
    kHalves,       // the same, each piece landing in two halves: reads take what has arrived
    kStopWaiting,  // the last piece only; the reader's stop rises
    kEndShort,     // the last piece only; the transfer ends
    kNoTemporary,  // the transfer has already moved its temporary away
};

struct FollowRow {
    const char* name;
    Feed feed;
    int result;
    RangeState interrupted;
};

class FollowedExtraction : public ::testing::TestWithParam<FollowRow> {};

TEST_P(FollowedExtraction, ReadsOnlyWhatThePiecesHold) {
    const FollowRow& row = GetParam();
    test::TempDir dir;
    const std::string source = dir / "source";
    fs::create_directories(source + "/data");
    test::WriteFile(source + "/data/random.bin", Bytes(400'000, 1, true));
    test::WriteFile(source + "/data/text.txt", Bytes(300'000, 2, false));
    test::WriteFile(source + "/play.exe", "run");
    const std::string archive = dir / "a.7z";
    ASSERT_TRUE(test::Make7z(source, archive, {"-mx=1"}));
    const std::string bytes = test::ReadFile(archive);
    constexpr std::int64_t kPiece = 64 * 1024;
    const auto length = static_cast<std::int64_t>(bytes.size());
    const std::int64_t pieces = (length + kPiece - 1) / kPiece;
    ASSERT_GT(pieces, 4);

    const std::string temp = dir / "a.7z.bv!";
    if (row.feed != Feed::kNoTemporary) {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, length), 0);  // full length at once, holes read as zeros
        ::close(fd);
    }
    // Registered as a transfer's record is, so that a stop's notification reaches its readers.
    const std::shared_ptr<PieceRanges> ranges = RegisterPieceRanges(temp, length, kPiece);
    std::atomic<bool> stop{false};
    std::jthread feeder([&] {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
        const auto put = [&](std::int64_t piece) {
            const std::int64_t start = piece * kPiece;
            const std::int64_t n = std::min(kPiece, length - start);
            if (row.feed == Feed::kHalves) {
                const std::int64_t half = n / 2;
                if (fd < 0 ||
                    ::pwrite(fd, bytes.data() + start, static_cast<std::size_t>(half), start) != half)
                    return;
                ranges->SetWritten(piece, half);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fd >= 0 && ::pwrite(fd, bytes.data() + start, static_cast<std::size_t>(n), start) == n)
                ranges->SetDone(piece);
        };
        put(pieces - 1);
        if (row.feed == Feed::kEveryPiece || row.feed == Feed::kHalves) {
            for (std::int64_t p = 0; p + 1 < pieces; ++p) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                put(p);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (fd >= 0)
            ::close(fd);
        if (row.feed == Feed::kStopWaiting) {
            // As every stop of the workflow is raised: the flag, then the notification.
            stop.store(true);
            NotifyPieceWatchers();
        } else {
            ranges->End(false);
        }
    });

    FollowedArchive follow{ranges, [&stop] { return stop.load(); }};
    ExtractFailure failure;
    const std::string out = dir / "out";
    const int result = ExtractArchive(out.c_str(), temp.c_str(), nullptr, &failure, &follow);
    feeder.join();
    UnregisterPieceRanges(temp);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(follow.interrupted, row.interrupted);
    EXPECT_FALSE(failure.local);
    if (row.result == kExtractOk) {
        for (const char* name : {"data/random.bin", "data/text.txt", "play.exe"})
            EXPECT_EQ(test::ReadFile(out + "/" + name), test::ReadFile(source + "/" + name)) << name;
    } else {
        // Nothing was unpacked from bytes that were not there.
        EXPECT_FALSE(fs::exists(out + "/data/random.bin") &&
                     fs::file_size(out + "/data/random.bin") == 400'000u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FollowedExtraction,
    ::testing::Values(
        FollowRow{"every_piece", Feed::kEveryPiece, kExtractOk, RangeState::kPresent},
        FollowRow{"pieces_in_halves", Feed::kHalves, kExtractOk, RangeState::kPresent},
        FollowRow{"stop_while_waiting", Feed::kStopWaiting, kExtractFailed, RangeState::kStopped},
        FollowRow{"transfer_ends_short", Feed::kEndShort, kExtractFailed, RangeState::kEnded},
        FollowRow{"temporary_moved_away", Feed::kNoTemporary, kExtractFailed, RangeState::kEnded}),
    [](const ::testing::TestParamInfo<FollowRow>& info) { return std::string(info.param.name); });

// What a read may take at once: the bytes from its position up to the first one not yet written.
TEST(PieceRanges, PresentFromStopsAtTheFirstMissingByte) {
    PieceRanges ranges(1000, 100);  // ten pieces
    ranges.SetDone(0);
    ranges.SetDone(1);
    ranges.SetWritten(2, 40);
    ranges.SetDone(9);
    struct Case {
        std::int64_t offset, limit, want;
    };
    for (const Case& c : std::vector<Case>{{0, 1000, 240},
                                           {0, 150, 150},
                                           {150, 1000, 90},
                                           {239, 5, 1},
                                           {240, 100, 0},
                                           {250, 10, 0},
                                           {950, 100, 50},
                                           {1000, 10, 0},
                                           {-5, 10, 10}})
        EXPECT_EQ(ranges.PresentFrom(c.offset, c.limit), c.want) << c.offset << "+" << c.limit;
}

// A follower waits for the registry, not on a clock: every change it may be waiting for moves the
// generation on and wakes it. Each row's waiter took the generation before the change, so a change
// that forgot to tell the waiters leaves it waiting and the join hangs.
TEST(PieceWatch, EveryRegistryChangeAndEveryNotificationWakesTheWaiter) {
    const std::string path = "/piece-watch/archive.7z.bv!";
    struct Row {
        const char* change;
        std::function<void()> make;
    };
    std::shared_ptr<PieceRanges> held;
    const std::vector<Row> rows = {
        {"registered", [&] { held = RegisterPieceRanges(path, 1000, 100); }},
        {"ended", [&] { held->End(true); }},
        {"registered again, replacing the ended one",
         [&] { held = RegisterPieceRanges(path, 1000, 100, true); }},
        {"unregistered", [&] { UnregisterPieceRanges(path); }},
        {"a waiter's own condition", [] { NotifyPieceWatchers(); }},
    };
    for (const Row& row : rows) {
        const std::uint64_t seen = PieceWatchGeneration();
        std::jthread waiter([seen] { WaitPieceWatch(seen); });
        row.make();
        waiter.join();
        EXPECT_NE(PieceWatchGeneration(), seen) << row.change;
    }
    EXPECT_EQ(FindPieceRanges(path), nullptr);
}

// A reader waiting for bytes that do not come is let go by its own stop condition once whoever
// raised it notifies the watchers; the bytes it asked for went to the front of the transfer.
TEST(PieceWatch, AReadersStopEndsItsWaitForBytesOnANotification) {
    const std::string path = "/piece-watch/stopped.7z.bv!";
    const std::shared_ptr<PieceRanges> ranges = RegisterPieceRanges(path, 1000, 100);
    ranges->SetDone(0);
    std::atomic<bool> stop{false};
    RangeState state = RangeState::kPresent;
    std::jthread reader([&] { state = ranges->Wait(0, 300, [&stop] { return stop.load(); }); });
    while (ranges->TakeWanted().empty()) {
        std::this_thread::yield();  // until the reader waits and has asked for its pieces
    }
    stop.store(true);
    NotifyPieceWatchers();
    reader.join();
    EXPECT_EQ(state, RangeState::kStopped);
    // Bytes that are there are answered whatever the stop says.
    EXPECT_EQ(ranges->Wait(0, 100, [] { return true; }), RangeState::kPresent);
    UnregisterPieceRanges(path);
}

// How many threads decode an archive still arriving: one while it arrives slower than one core
// unpacks it (the parallel decoder would wait for a whole block first), every core once it arrives
// faster or is whole.
TEST(FollowedDecodingThreads, OneThreadFollowsASlowArrivalEveryCoreAFastOne) {
    struct Case {
        const char* name;
        ArrivalSample sample;
        unsigned want;
    };
    constexpr std::uint64_t kMB = 1'000'000;
    // archive, present, arrived, seconds, unpacked, cores
    for (const Case& c : std::vector<Case>{
             {"3 MB/s a connection, 12 MB/s in all", {77 * kMB, 5 * kMB, 4 * kMB, 0.35, 151 * kMB, 2}, 1},
             {"loopback, 600 MB/s", {520 * kMB, 60 * kMB, 60 * kMB, 0.1, 1074 * kMB, 2}, 2},
             {"packs tightly: one core falls behind a modest link",
              {50 * kMB, 5 * kMB, 5 * kMB, 0.5, 1000 * kMB, 8},
              8},
             {"barely packed: one core keeps up with a faster one",
              {900 * kMB, 15 * kMB, 15 * kMB, 0.5, 1000 * kMB, 8},
              1},
             {"whole already", {77 * kMB, 77 * kMB, 0, 0.0, 151 * kMB, 4}, 4},
             {"no time measured yet", {77 * kMB, 5 * kMB, 5 * kMB, 0.0, 151 * kMB, 2}, 1},
             {"an index without sizes", {77 * kMB, 5 * kMB, 5 * kMB, 1.0, 0, 2}, 1},
             {"cores unknown", {520 * kMB, 520 * kMB, 0, 0.0, 1074 * kMB, 0}, 1},
         }) {
        EXPECT_EQ(FollowedDecodingThreads(c.sample), c.want) << c.name;
    }
}

}  // namespace
}  // namespace orvex
