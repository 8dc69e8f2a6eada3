// The watch over a silent first host ends the call it watches even when it fires before that call
// has registered its task (a slow proxy lookup or a loaded machine can delay the start that long):
// the call is then stopped, not left to wait on the silent host until its own time limits fail it.
// A file fetched in pieces is watched by what its record says arrived, not by its length.
#include "workflow/first_host_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "down/include/nn_down.h"
#include "down/piece_record.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

TEST(FirstHostWatch, AStopBeforeTheCallHasStartedStillEndsTheCall) {
    test::FaultServer host(test::FaultServer::Mode::kNeverAccept);  // a connect never completes
    ASSERT_NE(host.Port(), 0);
    test::TempDir dir;
    constexpr int kId = 77;
    const std::string list = "https://127.0.0.1:" + std::to_string(host.Port()) + "/list.dat\r\n";
    FirstHostWatch watch({dir / "list.dat"}, kId, std::chrono::milliseconds(300));
    // The watch fires while no call of this id exists yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_TRUE(watch.Fired());
    EXPECT_EQ(NN_Down_nn(list.c_str(), dir.path().c_str(), nullptr, kId, 500), NN_DOWN_STOPPED);
}

// A file fetched in pieces has its full length from the start (its last piece comes first) and then
// fills in: the watch follows its piece record, not its length, and holds while the record grows; it
// fires once the record stops growing.
TEST(FirstHostWatch, ATemporaryInPiecesIsWatchedByItsRecord) {
    test::TempDir dir;
    const std::string temp = dir / "aldmoor.7z.bv!";
    constexpr std::int64_t kPiece = 65536;
    constexpr std::int64_t kPieces = 64;
    {
        std::FILE* f = std::fopen(temp.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(::ftruncate(::fileno(f), kPiece * kPieces), 0);
        std::fclose(f);
    }
    PieceRecord record;
    record.length = kPiece * kPieces;
    record.pieceSize = kPiece;
    record.done.assign(kPieces, false);
    record.inFlight.assign(kPieces, 0);
    ASSERT_TRUE(WritePieceRecord(PieceRecordPathFor(temp), record));
    FirstHostWatch watch({dir / "aldmoor.7z"}, 78, std::chrono::milliseconds(600), kPiece / 2);
    // A piece every 100 ms for two seconds: the length never changes, the record does.
    for (std::size_t p = 0; p < 20; ++p) {
        record.done[p] = true;
        ASSERT_TRUE(WritePieceRecord(PieceRecordPathFor(temp), record));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(watch.Fired()) << "fired while the pieces arrived";
    for (int i = 0; i < 40 && !watch.Fired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(watch.Fired()) << "a record that stopped growing is silence";
}

}  // namespace
}  // namespace orvex
