// What a reader is told a temporary holds (BytesPresent), for each state the folder can be in: the
// piece record decides when there is one, a temporary without one is taken at its length only when
// it is shorter than the file, and a full-length one is never counted whole by its length. Sparse
// files, so that the lengths cost nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "down/curl_pieces.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

constexpr std::int64_t kPiece = 1 << 20;
// Five whole pieces and a short last one; large, as a real archive is, and sparse.
constexpr std::int64_t kLength = (std::int64_t{3} << 30) + 5 * kPiece + 12345;
constexpr std::int64_t kPieces = (kLength + kPiece - 1) / kPiece;

bool Sized(const std::string& path, std::int64_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool sized = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    return ::close(fd) == 0 && sized;
}

PieceRecord RecordOf(std::int64_t length, std::int64_t doneUpTo, std::int64_t inFlightOfNext = 0) {
    PieceRecord r;
    r.length = length;
    r.pieceSize = kPiece;
    r.validator = "\"v1\"";
    r.done.assign(static_cast<std::size_t>(r.Pieces()), false);
    r.inFlight.assign(static_cast<std::size_t>(r.Pieces()), 0);
    for (std::int64_t p = 0; p < doneUpTo; ++p) {
        r.done[static_cast<std::size_t>(p)] = true;
    }
    if (doneUpTo < r.Pieces()) {
        r.inFlight[static_cast<std::size_t>(doneUpTo)] = inFlightOfNext;
    }
    return r;
}

enum class Record { kNone, kWritten, kBroken, kOtherLength };

struct ReaderCase {
    const char* label;
    std::int64_t tempLength;  // -1: no temporary
    Record record;
    std::int64_t doneUpTo;  // pieces the record names as done, from the first
    std::int64_t inFlight;  // bytes of the next piece
    std::int64_t expected;
};

class BytesPresentTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(BytesPresentTest, TheReaderIsToldWhatIsKnown) {
    const ReaderCase c = GetParam();
    test::TempDir dir;
    const std::string temp = dir / "aldmoor.7z.bv!";
    if (c.tempLength >= 0) {
        ASSERT_TRUE(Sized(temp, c.tempLength));
    }
    const std::string recordPath = PieceRecordPathFor(temp);
    switch (c.record) {
        case Record::kNone:
            break;
        case Record::kWritten:
            ASSERT_TRUE(WritePieceRecord(recordPath, RecordOf(kLength, c.doneUpTo, c.inFlight)));
            break;
        case Record::kBroken:
            ASSERT_TRUE(test::WriteFile(recordPath, "orvex-pieces 1\nlength 12\n"));
            break;
        case Record::kOtherLength:
            ASSERT_TRUE(WritePieceRecord(recordPath, RecordOf(kLength - 1, c.doneUpTo, c.inFlight)));
            break;
    }
    EXPECT_EQ(BytesPresent(temp, kLength), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, BytesPresentTest,
    ::testing::Values(
        ReaderCase{"NoTemporary", -1, Record::kNone, 0, 0, kNoTemporary},
        ReaderCase{"ARecordWithoutItsTemporary", -1, Record::kWritten, 3, 0, kNoTemporary},
        ReaderCase{"AnEmptyTemporary", 0, Record::kNone, 0, 0, 0},
        // Only a transfer on one connection leaves a temporary without a record: it writes from
        // the start, so its length is what it holds.
        ReaderCase{"AShortTemporaryWithoutARecord", kLength - 1, Record::kNone, 0, 0, kLength - 1},
        // A transfer in pieces writes its last piece first: the length says nothing.
        ReaderCase{"AFullLengthTemporaryWithoutARecord", kLength, Record::kNone, 0, 0, kPresenceUnknown},
        ReaderCase{"ALongerTemporaryWithoutARecord", kLength + 1, Record::kNone, 0, 0, kPresenceUnknown},
        ReaderCase{"AFullLengthTemporaryWithItsRecord", kLength, Record::kWritten, 2, 777, 2 * kPiece + 777},
        ReaderCase{"AFreshRecord", kLength, Record::kWritten, 0, 0, 0},
        ReaderCase{"EveryPieceDone", kLength, Record::kWritten, kPieces, 0, kLength},
        // Cut since the record was written: what lies past its end is not there.
        ReaderCase{"ATemporaryCutShorterThanItsRecord", kPiece + 10, Record::kWritten, 3, 0, kPiece + 10},
        ReaderCase{"ABrokenRecord", kLength, Record::kBroken, 0, 0, kPresenceUnknown},
        ReaderCase{"ARecordOfAnotherLength", kLength, Record::kOtherLength, 3, 0, kPresenceUnknown}),
    [](const auto& info) { return std::string(info.param.label); });

// The record's bytes, as a resume of another build reads them.
TEST(PieceRecordRead, GoldenBytes) {
    constexpr char kGolden[] =
        "orvex-pieces 1\nlength 10485761\npiece 4194304\nvalidator \"5f3a-a00001\"\ndone 100\nflight 2 "
        "7\nend\n";
    test::TempDir dir;
    const std::string path = dir / "aldmoor.7z.bv!.pieces";
    PieceRecord r;
    r.length = 10485761;
    r.pieceSize = 4194304;
    r.validator = "\"5f3a-a00001\"";
    r.done = {true, false, false};
    r.inFlight = {0, 0, 7};
    ASSERT_TRUE(WritePieceRecord(path, r));
    EXPECT_EQ(test::ReadFile(path), kGolden);
    PieceRecord read;
    ASSERT_TRUE(ReadPieceRecord(path, read));
    EXPECT_EQ(read.length, r.length);
    EXPECT_EQ(read.pieceSize, r.pieceSize);
    EXPECT_EQ(read.validator, r.validator);
    EXPECT_EQ(read.done, r.done);
    EXPECT_EQ(read.inFlight, r.inFlight);
    EXPECT_EQ(read.BytesPresent(), 4194304 + 7);
}

// Broken records are refused whole, never half read.
TEST(PieceRecordRead, BrokenSamples) {
    const char* const broken[] = {
        "",
        "orvex-pieces 2\nlength 10\npiece 4\nvalidator \ndone 000\nend\n",  // another format
        "orvex-pieces 1\nlength 10\npiece 4\nvalidator \ndone 000\n",       // no end
        "orvex-pieces 1\nlength 10\npiece 4\nvalidator \ndone 00\nend\n",   // too few pieces
        "orvex-pieces 1\nlength 10\npiece 4\nvalidator \ndone 0x0\nend\n",  // not a bit
        "orvex-pieces 1\nlength 10\npiece 0\nvalidator \ndone \nend\n",     // no piece size
        "orvex-pieces 1\nlength -1\npiece 4\nvalidator \ndone \nend\n",
        "orvex-pieces 1\nlength 10\npiece 4\nvalidator \ndone 000\nflight 3 1\nend\n",  // no piece 3
        "orvex-pieces 1\nlength 10\npiece 4\nvalidator \ndone 000\nflight 2 3\nend\n",  // past its end
        "orvex-pieces 1\nlength 10\npiece 4\nvalidator \ndone 000\nflight 1\nend\n",
        // More pieces than memory holds, and a count that overflows.
        "orvex-pieces 1\nlength 9000000000000000000\npiece 1\nvalidator \ndone 0\nflight 5 1\nend\n",
        "orvex-pieces 1\nlength 9223372036854775807\npiece 9223372036854775807\nvalidator \ndone 1\nend\n",
    };
    test::TempDir dir;
    const std::string path = dir / "x.bv!.pieces";
    for (const char* text : broken) {
        ASSERT_TRUE(test::WriteFile(path, text));
        PieceRecord record;
        EXPECT_FALSE(ReadPieceRecord(path, record)) << text;
    }
}

// Earlier builds could write a piece whose bytes were all written and synced, but whose answer had
// not been seen to end, as in flight with its whole length. Such a record is read, with the piece
// done: refusing it made readers fall back to the temporary's full length, and a resume start over.
TEST(PieceRecordRead, APieceInFlightWithItsWholeLengthIsDone) {
    test::TempDir dir;
    const std::string temp = dir / "data.pkd.bv!";
    ASSERT_TRUE(Sized(temp, 3 * kPiece));
    ASSERT_TRUE(test::WriteFile(PieceRecordPathFor(temp),
                                "orvex-pieces 1\nlength " + std::to_string(3 * kPiece) + "\npiece " +
                                    std::to_string(kPiece) + "\nvalidator \"v1\"\ndone 001\nflight 0 " +
                                    std::to_string(kPiece) + "\nflight 1 5\nend\n"));
    PieceRecord record;
    ASSERT_TRUE(ReadPieceRecord(PieceRecordPathFor(temp), record));
    EXPECT_EQ(record.done, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(record.inFlight, (std::vector<std::int64_t>{0, 5, 0}));
    EXPECT_EQ(BytesPresent(temp, 3 * kPiece), 2 * kPiece + 5);

    // More than the piece holds is still a broken record.
    ASSERT_TRUE(test::WriteFile(PieceRecordPathFor(temp),
                                "orvex-pieces 1\nlength " + std::to_string(3 * kPiece) + "\npiece " +
                                    std::to_string(kPiece) + "\nvalidator \"v1\"\ndone 000\nflight 0 " +
                                    std::to_string(kPiece + 1) + "\nend\n"));
    EXPECT_FALSE(ReadPieceRecord(PieceRecordPathFor(temp), record));
    EXPECT_EQ(BytesPresent(temp, 3 * kPiece), kPresenceUnknown);
}

}  // namespace
}  // namespace orvex
