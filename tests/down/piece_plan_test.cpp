// The piece plan without sockets: which piece a free connection takes, what a copy from the
// end-game adds, what the record says of pieces whose bytes all came, and which connection the
// end-game doubles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "down/piece_plan.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kPiece = 100;

// A record of `pieces` pieces (the last one 40 bytes short): '1' done, '0' missing, a digit from 2
// up in flight with that many bytes written.
PieceRecord RecordOf(const std::string& states) {
    PieceRecord r;
    r.pieceSize = kPiece;
    r.length = static_cast<std::int64_t>(states.size()) * kPiece - 40;
    for (char s : states) {
        r.done.push_back(s == '1');
        r.inFlight.push_back(s >= '2' ? s - '0' : 0);
    }
    r.sums.assign(states.size(), 0);
    return r;
}

struct NextCase {
    const char* label;
    std::string states;
    std::vector<std::int64_t> owned;   // pieces a connection fetches already
    std::vector<std::int64_t> wanted;  // pieces readers wait for, oldest first
    std::vector<std::int64_t> order;   // what successive free connections take; -1 at the end
};

class PiecePlanNextTest : public ::testing::TestWithParam<NextCase> {};

TEST_P(PiecePlanNextTest, FreeConnectionsTakePiecesInOrder) {
    const NextCase& c = GetParam();
    PiecePlan plan(RecordOf(c.states));
    for (std::int64_t p : c.owned) {
        plan.Take(p);
    }
    std::vector<std::int64_t> wanted = c.wanted;
    std::vector<std::int64_t> taken;
    for (;;) {
        std::vector<std::int64_t> whole;
        const std::int64_t p = plan.Next(wanted, whole);
        EXPECT_TRUE(whole.empty());
        taken.push_back(p);
        if (p < 0 || taken.size() > 20) {
            break;
        }
        plan.Take(p);
    }
    EXPECT_EQ(taken, c.order);
}

INSTANTIATE_TEST_SUITE_P(
    Records, PiecePlanNextTest,
    ::testing::Values(
        // The last piece first, so the temporary has its length at once; then file order.
        NextCase{"Fresh", "00000", {}, {}, {4, 0, 1, 2, 3, -1}},
        NextCase{"DonePiecesAreSkipped", "10101", {}, {}, {1, 3, -1}},
        NextCase{"APieceInFlightGoesOnLikeAMissingOne", "1500", {}, {}, {3, 1, 2, -1}},
        NextCase{"OwnedPiecesAreNotTakenTwice", "00000", {4, 0}, {}, {1, 2, 3, -1}},
        // Readers' pieces first, in the order asked; a done or owned one asked for is passed over.
        NextCase{"WantedPiecesFirst", "01000", {3}, {2, 1, 3, 0}, {2, 0, 4, -1}},
        NextCase{"AWantedPieceOutsideTheFileIsIgnored", "000", {}, {7, -1, 1}, {1, 2, 0, -1}},
        NextCase{"EveryPieceDone", "111", {}, {}, {-1}}, NextCase{"NoPieces", "", {}, {}, {-1}}),
    [](const auto& info) { return std::string(info.param.label); });

// A piece whose every byte was written, but whose answer was never seen to end, is made done instead
// of being asked for as an empty range.
TEST(PiecePlan, APieceWhoseBytesAllCameIsDoneNotAskedFor) {
    PiecePlan plan(RecordOf("000"));
    const std::string bytes(kPiece, 'x');
    plan.Wrote(2, bytes.data(), 60);  // the last piece is 60 bytes long
    plan.Wrote(0, bytes.data(), kPiece);
    plan.Wrote(1, bytes.data(), 99);
    std::vector<std::int64_t> wanted;
    std::vector<std::int64_t> whole;
    EXPECT_EQ(plan.Next(wanted, whole), 1);
    EXPECT_EQ(whole, (std::vector<std::int64_t>{2, 0}));
    EXPECT_TRUE(plan.Done(0));
    EXPECT_TRUE(plan.Done(2));
    EXPECT_FALSE(plan.Done(1));
    EXPECT_EQ(plan.Written(1), 99);
    EXPECT_EQ(plan.Current(), kPiece + 99 + 60);
}

// Bytes are summed as they come, in whatever parts: a piece's checksum is that of its bytes.
TEST(PiecePlan, WrittenBytesAreCountedAndSummed) {
    PiecePlan plan(RecordOf("0000"));
    std::string bytes(kPiece, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    plan.Wrote(1, bytes.data(), 3);
    plan.Wrote(1, bytes.data() + 3, 50);
    const PieceRecord& mid = plan.Snapshot();
    EXPECT_EQ(mid.inFlight[1], 53);
    EXPECT_EQ(mid.sums[1], Crc32c(0, bytes.data(), 53));
    EXPECT_FALSE(mid.done[1]);
    plan.Wrote(1, bytes.data() + 53, kPiece - 53);
    // All its bytes are in: the record names it done, with the whole piece's checksum.
    const PieceRecord& end = plan.Snapshot();
    EXPECT_TRUE(end.done[1]);
    EXPECT_EQ(end.inFlight[1], 0);
    EXPECT_EQ(end.sums[1], Crc32c(0, bytes.data(), kPiece));
    EXPECT_EQ(end.done, (std::vector<bool>{false, true, false, false}));
}

// A copy asked for from some offset of the piece: only what lies past the written bytes is new.
TEST(PiecePlan, ACopyAddsOnlyWhatWasNotWritten) {
    struct Case {
        std::int64_t written;
        std::int64_t from;  // file offset the copy starts at
        std::size_t size;
        std::size_t skip;
    } cases[] = {
        {0, 100, 100, 0},    // nothing written: all of it
        {30, 120, 80, 10},   // the copy began 20 bytes in; 10 more were written since
        {30, 130, 70, 0},    // began exactly at the written end
        {100, 110, 90, 90},  // the slow connection finished meanwhile: nothing is new
        {50, 100, 100, 50},
    };
    for (const Case& c : cases) {
        PiecePlan plan(RecordOf("000"));
        const std::string bytes(static_cast<std::size_t>(c.written), 'y');
        plan.Wrote(1, bytes.data(), bytes.size());
        EXPECT_EQ(plan.NewPartOfCopy(1, c.from, c.size), c.skip) << c.written << " " << c.from;
    }
}

struct SlowCase {
    const char* label;
    std::vector<Flight> flights;
    std::vector<std::int64_t> owned;  // extra owners (a piece fetched twice)
    std::int64_t received;            // bytes in the run
    int expected;
};

class SlowFlightTest : public ::testing::TestWithParam<SlowCase> {};

// The run has lasted 10 s; the mean rate is the run's bytes a second per connection in the table.
TEST_P(SlowFlightTest, TheSlowestLaggingPieceIsDoubled) {
    const SlowCase& c = GetParam();
    PiecePlan plan(RecordOf("00000000"));
    for (const Flight& f : c.flights) {
        if (f.active) {
            plan.Take(f.piece);
        }
    }
    for (std::int64_t p : c.owned) {
        plan.Take(p);
    }
    EXPECT_EQ(SlowFlight(c.flights, plan, c.received, 10s, 5s), c.expected);
}

Flight Active(std::int64_t piece, std::chrono::seconds age, std::int64_t received, std::int64_t progressed) {
    Flight f;
    f.active = true;
    f.piece = piece;
    f.age = age;
    f.received = received;
    f.progressed = progressed;
    return f;
}

Flight Copy(Flight f) {
    f.duplicate = true;
    return f;
}

Flight AllIn(Flight f) {
    f.allIn = true;
    return f;
}

// 40,000 bytes in 10 s: on two connections a mean of 2,000 bytes a second, so under 500 is slow; on
// three, under 333.
INSTANTIATE_TEST_SUITE_P(
    Flights, SlowFlightTest,
    ::testing::Values(
        SlowCase{"AllKeepUp", {Active(0, 6s, 6000, 60), Active(1, 6s, 6000, 60)}, {}, 40000, -1},
        SlowCase{"OneLags", {Active(0, 6s, 6000, 60), Active(1, 6s, 600, 6)}, {}, 40000, 1},
        SlowCase{"NotLongEnough", {Active(0, 4s, 0, 0)}, {}, 40000, -1},
        SlowCase{"TheLeastAdvancedOfTwoLaggards",
                 {Active(0, 6s, 100, 50), Active(1, 6s, 100, 20), Active(2, 6s, 100, 30)},
                 {},
                 40000,
                 1},
        SlowCase{"AlreadyDoubled", {Active(0, 6s, 100, 1)}, {0}, 40000, -1},
        SlowCase{"ACopyIsNeverDoubled", {Copy(Active(0, 6s, 100, 1))}, {}, 40000, -1},
        // Every byte of its range has come, only the end is missing: there is nothing to ask for.
        SlowCase{"EveryByteIn", {AllIn(Active(0, 6s, 100, 1))}, {}, 40000, -1},
        SlowCase{"NothingYetInTheRun", {Active(0, 6s, 0, 0)}, {}, 0, -1},
        SlowCase{"NoFlights", {}, {}, 40000, -1}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orvex
