// What a reader is told a temporary holds (BytesPresent), for each state the folder can be in: the
// piece record decides when there is one, a temporary without one is taken at its length only when
// it is shorter than the file, and a full-length one is never counted whole by its length. Sparse
// files, so that the lengths cost nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "down/piece_record.h"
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
    r.sums.assign(static_cast<std::size_t>(r.Pieces()), 0);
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
            ASSERT_TRUE(test::WriteFile(recordPath, "orvex-pieces 2\nlength 12\n"));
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
        "orvex-pieces 2\nlength 10485761\npiece 4194304\nvalidator \"5f3a-a00001\"\ndone 100\nsum 0 "
        "e3069283\nflight 2 7 0000beef\nend\n";
    test::TempDir dir;
    const std::string path = dir / "aldmoor.7z.bv!.pieces";
    PieceRecord r;
    r.length = 10485761;
    r.pieceSize = 4194304;
    r.validator = "\"5f3a-a00001\"";
    r.done = {true, false, false};
    r.inFlight = {0, 0, 7};
    r.sums = {0xe3069283u, 0, 0xbeefu};
    ASSERT_TRUE(WritePieceRecord(path, r));
    EXPECT_EQ(test::ReadFile(path), kGolden);
    PieceRecord read;
    ASSERT_TRUE(ReadPieceRecord(path, read));
    EXPECT_EQ(read.length, r.length);
    EXPECT_EQ(read.pieceSize, r.pieceSize);
    EXPECT_EQ(read.validator, r.validator);
    EXPECT_EQ(read.done, r.done);
    EXPECT_EQ(read.inFlight, r.inFlight);
    EXPECT_EQ(read.sums, r.sums);
    EXPECT_EQ(read.BytesPresent(), 4194304 + 7);
}

// The published check values of CRC-32C, the same from the processor's instruction and from the
// tables at every length and alignment, and a checksum that carries on across any cut of the bytes
// (a piece is summed as its answer arrives, in whatever parts the network gives).
TEST(PieceRecordRead, Crc32cKnownValuesAndContinuation) {
    const std::string zeros(32, '\0');
    for (auto* crc : {&Crc32c, &Crc32cTable}) {
        EXPECT_EQ(crc(0, "", 0), 0u);
        EXPECT_EQ(crc(0, "123456789", 9), 0xe3069283u);
        EXPECT_EQ(crc(0, zeros.data(), zeros.size()), 0x8a9136aau);
    }
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    for (std::size_t offset = 0; offset < 9; ++offset) {
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                 std::size_t{9}, std::size_t{63}, std::size_t{990}}) {
            EXPECT_EQ(Crc32c(0x1234, bytes.data() + offset, size),
                      Crc32cTable(0x1234, bytes.data() + offset, size))
                << offset << " " << size;
        }
    }
    const std::uint32_t whole = Crc32c(0, bytes.data(), bytes.size());
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{501},
                            std::size_t{999}}) {
        EXPECT_EQ(Crc32c(Crc32c(0, bytes.data(), cut), bytes.data() + cut, bytes.size() - cut), whole) << cut;
    }
}

// Broken records are refused whole, never half read, and never end the process.
TEST(PieceRecordRead, BrokenSamples) {
    struct Broken {
        const char* why;
        std::string text;
    };
    const std::string head = "orvex-pieces 2\nlength 10\npiece 4\nvalidator \n";
    const Broken broken[] = {
        {"empty", ""},
        {"garbage",
         "\x7f"
         "ELF\x02\x01\x01\0\0\0\n\n\xff\xfe"},
        {"an older format, without checksums",
         "orvex-pieces 1\nlength 10\npiece 4\nvalidator \ndone 100\nend\n"},
        {"a later format", "orvex-pieces 3\nlength 10\npiece 4\nvalidator \ndone 000\nend\n"},
        {"no end", head + "done 000\n"},
        {"cut inside the end", head + "done 000\nen"},
        {"no line break after the end", head + "done 000\nend"},
        {"lines after the end", head + "done 000\nend\ndone 111\n"},
        {"no done line", head + "end\n"},
        {"two done lines", head + "done 000\ndone 000\nend\n"},
        {"no length", "orvex-pieces 2\npiece 4\nvalidator \ndone 000\nend\n"},
        {"an unknown line", head + "done 000\nhello\nend\n"},
        {"too few pieces", head + "done 00\nend\n"},
        {"too many pieces", head + "done 0000\nend\n"},
        {"not a bit", head + "done 0x0\nend\n"},
        {"no piece size", "orvex-pieces 2\nlength 10\npiece 0\nvalidator \ndone \nend\n"},
        {"a negative length", "orvex-pieces 2\nlength -1\npiece 4\nvalidator \ndone \nend\n"},
        {"a length with trailing text", "orvex-pieces 2\nlength 10x\npiece 4\nvalidator \ndone 000\nend\n"},
        {"a done piece without its checksum", head + "done 100\nend\n"},
        {"a checksum of a piece not done", head + "done 100\nsum 0 00000001\nsum 1 00000002\nend\n"},
        {"two checksums of one piece", head + "done 100\nsum 0 00000001\nsum 0 00000001\nend\n"},
        {"a short checksum", head + "done 100\nsum 0 1\nend\n"},
        {"a checksum that is no number", head + "done 100\nsum 0 0000000g\nend\n"},
        {"a checksum of a piece beyond the length", head + "done 000\nsum 3 00000001\nend\n"},
        {"a flight beyond the length", head + "done 000\nflight 3 1 00000000\nend\n"},
        {"a flight past its piece's end", head + "done 000\nflight 2 3 00000000\nend\n"},
        {"a flight of no bytes", head + "done 000\nflight 1 0 00000000\nend\n"},
        {"a flight without its checksum", head + "done 000\nflight 1 2\nend\n"},
        {"a flight of a negative piece", head + "done 000\nflight -1 2 00000000\nend\n"},
        {"two flights of one piece", head + "done 000\nflight 1 1 00000000\nflight 1 2 00000000\nend\n"},
        {"a flight of a done piece", head + "done 100\nsum 0 00000000\nflight 0 1 00000000\nend\n"},
        // More pieces than memory holds, more than a record may name, and a count that overflows.
        {"huge, as one line claims",
         "orvex-pieces 2\nlength 1000000000000000\npiece 1\nvalidator \ndone 0\nflight 0 0 "
         "00000000\nend\n"},
        {"huge, with a flight beyond",
         "orvex-pieces 2\nlength 9000000000000000000\npiece 1\nvalidator \ndone 0\nflight 5 "
         "1 00000000\nend\n"},
        {"more pieces than a record may name",
         "orvex-pieces 2\nlength " + std::to_string(kMaxPieces + 1) + "\npiece 1\nvalidator \ndone " +
             std::string(static_cast<std::size_t>(kMaxPieces + 1), '0') + "\nend\n"},
        {"an overflowing count",
         "orvex-pieces 2\nlength 9223372036854775807\npiece 9223372036854775807\nvalidator "
         "\ndone 1\nsum 0 00000000\nend\n"},
        {"a length past 64 bits",
         "orvex-pieces 2\nlength 99999999999999999999\npiece 4\nvalidator \ndone 000\nend\n"},
    };
    test::TempDir dir;
    const std::string path = dir / "x.bv!.pieces";
    for (const Broken& b : broken) {
        ASSERT_TRUE(test::WriteFile(path, b.text));
        PieceRecord record;
        EXPECT_FALSE(ReadPieceRecord(path, record)) << b.why;
    }
}

// A piece recorded in flight with every one of its bytes (its answer had not been seen to end) is
// read as done, its checksum covering the whole piece.
TEST(PieceRecordRead, APieceInFlightWithItsWholeLengthIsDone) {
    test::TempDir dir;
    const std::string temp = dir / "data.pkd.bv!";
    ASSERT_TRUE(Sized(temp, 3 * kPiece));
    ASSERT_TRUE(test::WriteFile(PieceRecordPathFor(temp),
                                "orvex-pieces 2\nlength " + std::to_string(3 * kPiece) + "\npiece " +
                                    std::to_string(kPiece) +
                                    "\nvalidator \"v1\"\ndone 001\nsum 2 0000000a\nflight 0 " +
                                    std::to_string(kPiece) + " 0000000b\nflight 1 5 0000000c\nend\n"));
    PieceRecord record;
    ASSERT_TRUE(ReadPieceRecord(PieceRecordPathFor(temp), record));
    EXPECT_EQ(record.done, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(record.inFlight, (std::vector<std::int64_t>{0, 5, 0}));
    EXPECT_EQ(record.sums, (std::vector<std::uint32_t>{0xb, 0xc, 0xa}));
    EXPECT_EQ(BytesPresent(temp, 3 * kPiece), 2 * kPiece + 5);

    // More than the piece holds is still a broken record.
    ASSERT_TRUE(test::WriteFile(PieceRecordPathFor(temp),
                                "orvex-pieces 2\nlength " + std::to_string(3 * kPiece) + "\npiece " +
                                    std::to_string(kPiece) + "\nvalidator \"v1\"\ndone 000\nflight 0 " +
                                    std::to_string(kPiece + 1) + " 00000000\nend\n"));
    EXPECT_FALSE(ReadPieceRecord(PieceRecordPathFor(temp), record));
    EXPECT_EQ(BytesPresent(temp, 3 * kPiece), kPresenceUnknown);
}

// What a resume takes from the temporary: each piece the record names is read back, and only the
// ones whose bytes still match their checksums are kept.
struct CheckCase {
    const char* label;
    void (*tamper)(std::string& bytes);
    std::int64_t tempLength;  // -1: the whole file
    std::vector<bool> done;   // expected after the check
    std::vector<std::int64_t> inFlight;
    std::int64_t failed;
};

class CheckPiecesTest : public ::testing::TestWithParam<CheckCase> {};

constexpr std::int64_t kSmallPiece = 4096;
constexpr std::int64_t kSmallLength = 3 * kSmallPiece + 100;  // three whole pieces and a short one

TEST_P(CheckPiecesTest, OnlyMatchingPiecesAreKept) {
    const CheckCase c = GetParam();
    std::string file(static_cast<std::size_t>(kSmallLength), '\0');
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    // Pieces 0, 1 and 3 done, piece 2 in flight with 1000 bytes, as a transfer records them.
    PieceRecord r;
    r.length = kSmallLength;
    r.pieceSize = kSmallPiece;
    r.done = {true, true, false, true};
    r.inFlight = {0, 0, 1000, 0};
    r.sums.assign(4, 0);
    for (std::int64_t p = 0; p < 4; ++p) {
        const auto i = static_cast<std::size_t>(p);
        const std::int64_t n = r.done[i] ? r.PieceLength(p) : r.inFlight[i];
        r.sums[i] = Crc32c(0, file.data() + r.PieceStart(p), static_cast<std::size_t>(n));
    }
    std::string onDisk = file;
    c.tamper(onDisk);
    if (c.tempLength >= 0) {
        onDisk.resize(static_cast<std::size_t>(c.tempLength));
    }
    test::TempDir dir;
    const std::string temp = dir / "f.bv!";
    ASSERT_TRUE(test::WriteFile(temp, onDisk));
    TrimToTemporary(r, static_cast<std::int64_t>(onDisk.size()));
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CheckPieces(fd, r), c.failed);
    ::close(fd);
    EXPECT_EQ(r.done, c.done);
    EXPECT_EQ(r.inFlight, c.inFlight);
    // What is kept is written back with checksums a second check accepts.
    const int again = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_EQ(CheckPieces(again, r), 0);
    ::close(again);
}

INSTANTIATE_TEST_SUITE_P(
    Tampered, CheckPiecesTest,
    ::testing::Values(
        CheckCase{"Untouched", [](std::string&) {}, -1, {true, true, false, true}, {0, 0, 1000, 0}, 0},
        CheckCase{
            "AZeroedDonePiece",
            [](std::string& b) { std::fill(b.begin() + kSmallPiece, b.begin() + 2 * kSmallPiece, '\0'); },
            -1,
            {true, false, false, true},
            {0, 0, 1000, 0},
            1},
        CheckCase{"OneFlippedBitInTheShortLastPiece",
                  [](std::string& b) { b[b.size() - 1] ^= 1; },
                  -1,
                  {true, true, false, false},
                  {0, 0, 1000, 0},
                  1},
        CheckCase{"AChangedByteOfAPieceInFlight",
                  [](std::string& b) { b[2 * kSmallPiece + 999] ^= 0x40; },
                  -1,
                  {true, true, false, true},
                  {0, 0, 0, 0},
                  1},
        // Bytes past what the flight names are not its own: changing them costs nothing.
        CheckCase{"ABytePastTheFlight",
                  [](std::string& b) { b[2 * kSmallPiece + 1000] ^= 0x40; },
                  -1,
                  {true, true, false, true},
                  {0, 0, 1000, 0},
                  0},
        CheckCase{"AnotherFileOfTheSameLength",
                  [](std::string& b) { std::reverse(b.begin(), b.end()); },
                  -1,
                  {false, false, false, false},
                  {0, 0, 0, 0},
                  4},
        // Cut inside piece 1: piece 0 stays, the part of piece 1 has no checksum of its own.
        CheckCase{"ATemporaryCutInsideAPiece",
                  [](std::string&) {},
                  kSmallPiece + 10,
                  {true, false, false, false},
                  {0, 0, 0, 0},
                  1},
        CheckCase{"AnEmptyTemporary", [](std::string&) {}, 0, {false, false, false, false}, {0, 0, 0, 0}, 0}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orvex
