// nn-down nn resuming a file in pieces from a folder someone has tampered with, run as a user runs
// it against a loopback nginx: whatever the piece record claims, and whatever the temporary holds,
// every run ends with the file's own bytes or a clear non-zero exit, never with exit 0 and a wrong
// file, never with a crash. Where the record can be trusted in part, only what fails its check is
// asked for again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "down/piece_record.h"
#include "platform/files.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

extern char** environ;

namespace orvex::test {
namespace {

constexpr std::int64_t kPiece = 262144;
constexpr std::int64_t kPieces = 12;
constexpr std::int64_t kLength = kPieces * kPiece - 4321;  // the last piece short

std::string Range(std::int64_t from, std::int64_t to) {
    return "bytes=" + std::to_string(from) + "-" + std::to_string(to);
}

std::string PieceRange(std::int64_t piece, std::int64_t skip = 0) {
    return Range(piece * kPiece + skip, std::min(kLength, (piece + 1) * kPiece) - 1);
}

// What the folder holds before the run.
struct Folder {
    std::string temp;  // the temporary's bytes; empty with noTemp
    bool noTemp = false;
    std::string record;  // the record file's bytes
};

struct TamperCase {
    const char* label;
    std::function<Folder(const std::string& source)> prepare;
    std::vector<std::string> asked;  // the ranges the run asks for, in any order
    const char* said;                // a part of a line standard error must hold; empty: none
};

// A record of the file as a transfer writes it: the listed pieces done, one piece in flight.
std::string RecordText(const std::string& bytes, const std::vector<std::int64_t>& done,
                       std::int64_t flight = -1, std::int64_t flightBytes = 0) {
    PieceRecord r;
    r.length = kLength;
    r.pieceSize = kPiece;
    r.done.assign(kPieces, false);
    r.inFlight.assign(kPieces, 0);
    r.sums.assign(kPieces, 0);
    for (std::int64_t p : done) {
        const auto i = static_cast<std::size_t>(p);
        r.done[i] = true;
        r.sums[i] = Crc32c(0, bytes.data() + r.PieceStart(p), static_cast<std::size_t>(r.PieceLength(p)));
    }
    if (flight >= 0) {
        const auto i = static_cast<std::size_t>(flight);
        r.inFlight[i] = flightBytes;
        r.sums[i] = Crc32c(0, bytes.data() + r.PieceStart(flight), static_cast<std::size_t>(flightBytes));
    }
    TempDir dir;
    if (!WritePieceRecord(dir / "r", r)) {
        return {};
    }
    return ReadFile(dir / "r");
}

// Every piece asked for from its start: the folder was worth nothing.
std::vector<std::string> FromZero() {
    std::vector<std::string> all;
    for (std::int64_t p = 0; p < kPieces; ++p) {
        all.push_back(PieceRange(p));
    }
    return all;
}

std::vector<std::int64_t> AllPieces() {
    std::vector<std::int64_t> all;
    for (std::int64_t p = 0; p < kPieces; ++p) {
        all.push_back(p);
    }
    return all;
}

class PieceTamperTest : public ::testing::TestWithParam<TamperCase> {
protected:
    void SetUp() override {
        const TestCa& ca = GetTestCa();
        ASSERT_TRUE(ca.ok) << ca.error;
        // The server presents the certificate of the CA that the tool's library carries.
        const std::string dir = NN_DOWN_TEST_CA_DIR;
        ASSERT_TRUE(WriteFile(ca.trusted.certFile, ReadFile(dir + "server.pem")));
        ASSERT_TRUE(WriteFile(ca.trusted.keyFile, ReadFile(dir + "server.key")));
        nginx = std::make_unique<Nginx>(std::vector<NginxServer>{NginxServer::Https(served.path())});
        ASSERT_TRUE(nginx->ok()) << nginx->error();
        ASSERT_TRUE(WriteFile(served / "big.bin", source));
    }

    TempDir served;
    std::unique_ptr<Nginx> nginx;
    const std::string source = RandomBytes(static_cast<std::size_t>(kLength), 91);
};

TEST_P(PieceTamperTest, TheRunEndsWithTheFilesBytesOrAClearFailure) {
    const TamperCase& c = GetParam();
    TempDir into;
    const std::string temp = into / "big.bin.bv!";
    const Folder folder = c.prepare(source);
    if (!folder.noTemp) {
        ASSERT_TRUE(WriteFile(temp, folder.temp));
    }
    ASSERT_TRUE(WriteFile(temp + ".pieces", folder.record));
    const std::string command = "ORVEX_PIECES_THRESHOLD=1048576 ORVEX_PIECES_SIZE=" + std::to_string(kPiece) +
                                " ORVEX_PIECES_CONNECTIONS=3 " + std::string(NN_DOWN_TEST_TOOL) + " nn -o '" +
                                into.path() + "' '" + nginx->Url(0, "big.bin") + "' >'" + (into / "out") +
                                "' 2>'" + (into / "err") + "'";
    const int exit = RunShell(command);
    const std::string err = ReadFile(into / "err");
    ASSERT_GE(exit, 0) << "the run did not end";
    ASSERT_LT(exit, 128) << "the run crashed\n" << err;
    if (exit != 0) {
        // A failure must say so and leave no file under the final name.
        EXPECT_FALSE(FileExists(into / "big.bin")) << err;
        ADD_FAILURE() << "every row here can be recovered from, yet the run failed with " << exit << "\n"
                      << err;
        return;
    }
    ASSERT_TRUE(ReadFile(into / "big.bin") == source) << "exit 0 with a wrong file\n" << err;
    EXPECT_FALSE(FileExists(temp));
    EXPECT_FALSE(FileExists(temp + ".pieces"));
    if (*c.said != '\0') {
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
    }
    std::vector<std::string> asked;
    for (const auto& a : nginx->Accesses(0)) {
        if (a.method == "GET") {
            asked.push_back(a.range);
        }
    }
    std::vector<std::string> expected = c.asked;
    std::sort(asked.begin(), asked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected) << err;
}

Folder Whole(const std::string& s) {
    return {s, false, RecordText(s, AllPieces())};
}

INSTANTIATE_TEST_SUITE_P(
    Folders, PieceTamperTest,
    ::testing::Values(
        // The untouched folder: nothing is asked again, and no byte is taken unchecked.
        TamperCase{"EveryPieceDoneAndThere", Whole, {}, ""},
        TamperCase{"TheRecordClaimsEveryPieceOfAnEmptyTemporary",
                   [](const std::string& s) {
                       return Folder{"", false, RecordText(s, AllPieces())};
                   },
                   FromZero(), ""},
        TamperCase{"TheRecordClaimsEveryPieceWithoutATemporary",
                   [](const std::string& s) {
                       return Folder{"", true, RecordText(s, AllPieces())};
                   },
                   FromZero(), ""},
        TamperCase{
            "TheRecordClaimsEveryPieceOfAHalfTemporary",
            [](const std::string& s) {
                return Folder{s.substr(0, 6 * kPiece + 100), false, RecordText(s, AllPieces())};
            },
            {PieceRange(6), PieceRange(7), PieceRange(8), PieceRange(9), PieceRange(10), PieceRange(11)},
            ""},
        TamperCase{"AZeroedFinishedPiece",
                   [](const std::string& s) {
                       Folder f = Whole(s);
                       std::fill(f.temp.begin() + 3 * kPiece, f.temp.begin() + 4 * kPiece, '\0');
                       return f;
                   },
                   {PieceRange(3)},
                   "did not match the record's checksums"},
        TamperCase{"ASameLengthReplacedTemporary",
                   [](const std::string& s) {
                       return Folder{RandomBytes(s.size(), 92), false, Whole(s).record};
                   },
                   FromZero(), "did not match the record's checksums"},
        TamperCase{
            "PiecesInFlightThatHold",
            [](const std::string& s) {
                return Folder{s.substr(0, 5 * kPiece + 1000), false, RecordText(s, {0, 1, 2, 3}, 4, 1000)};
            },
            {PieceRange(4, 1000), PieceRange(5), PieceRange(6), PieceRange(7), PieceRange(8), PieceRange(9),
             PieceRange(10), PieceRange(11)},
            ""},
        TamperCase{"APieceInFlightWhoseBytesChanged",
                   [](const std::string& s) {
                       Folder f{s.substr(0, 5 * kPiece + 1000), false, RecordText(s, {0, 1, 2, 3}, 4, 1000)};
                       f.temp[4 * kPiece + 10] ^= 0x55;
                       return f;
                   },
                   {PieceRange(4), PieceRange(5), PieceRange(6), PieceRange(7), PieceRange(8), PieceRange(9),
                    PieceRange(10), PieceRange(11)},
                   "did not match the record's checksums"},
        TamperCase{"ATruncatedRecord",
                   [](const std::string& s) {
                       Folder f = Whole(s);
                       f.temp = std::string(f.temp.size(), '\0');
                       f.record.resize(f.record.size() / 2);
                       return f;
                   },
                   FromZero(), "the piece record is unreadable"},
        TamperCase{"AGarbageRecord",
                   [](const std::string& s) {
                       return Folder{std::string(s.size(), '\0'), false, RandomBytes(3000, 93)};
                   },
                   FromZero(), "the piece record is unreadable"},
        TamperCase{"HugeSizes",
                   [](const std::string& s) {
                       return Folder{
                           std::string(s.size(), '\0'), false,
                           "orvex-pieces 2\nlength 1000000000000000\npiece 1\nvalidator \ndone 0\nflight 0 "
                           "0 00000000\nend\n"};
                   },
                   FromZero(), "the piece record is unreadable"},
        TamperCase{"AnOlderRecordWithoutChecksums",
                   [](const std::string& s) {
                       return Folder{std::string(s.size(), '\0'), false,
                                     "orvex-pieces 1\nlength " + std::to_string(kLength) + "\npiece " +
                                         std::to_string(kPiece) + "\nvalidator \ndone " +
                                         std::string(kPieces, '1') + "\nend\n"};
                   },
                   FromZero(), "the piece record is unreadable"},
        TamperCase{"ATemporaryLongerThanTheFile",
                   [](const std::string& s) {
                       return Folder{s + "tail", false, Whole(s).record};
                   },
                   FromZero(), "the temporary is longer"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orvex::test
