// Large HTTPS files in pieces over several connections, against a real nginx: the final bytes, the
// requests the host saw and the call's result for each host behaviour; resume from the piece record
// after a stop; the range registry a reader follows the transfer with. The piece threshold and size
// are lowered through the environment so that small files go in several pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "down/curl_pieces.h"
#include "down/engine.h"
#include "down/piece_ranges.h"
#include "platform/files.h"
#include "tests/down/https_fixture.h"
#include "tests/down/https_relay.h"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kThreshold = 1 << 20;
constexpr std::int64_t kPiece = 256 * 1024;

// The lowered constants for the whole suite; the previous environment comes back at the end.
class PieceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("ORVEX_PIECES_THRESHOLD", std::to_string(kThreshold).c_str(), 1);
        ::setenv("ORVEX_PIECES_SIZE", std::to_string(kPiece).c_str(), 1);
        ::setenv("ORVEX_PIECES_CONNECTIONS", "4", 1);
    }
    void TearDown() override {
        ::unsetenv("ORVEX_PIECES_THRESHOLD");
        ::unsetenv("ORVEX_PIECES_SIZE");
        ::unsetenv("ORVEX_PIECES_CONNECTIONS");
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PieceEnvironment);

std::vector<NginxAccess> Gets(const std::vector<NginxAccess>& all) {
    std::vector<NginxAccess> gets;
    for (const auto& a : all) {
        if (a.method == "GET") {
            gets.push_back(a);
        }
    }
    return gets;
}

std::string PieceRange(std::int64_t size, std::int64_t piece) {
    const std::int64_t first = piece * kPiece;
    const std::int64_t last = std::min(size, first + kPiece) - 1;
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

enum class HostOutcome {
    kPieces,         // each piece asked once and answered 206
    kOneGet,         // one GET without Range (under the threshold)
    kNoGet,          // nothing to fetch: the length query said 0 bytes
    kRangeIgnored,   // 200 to the ranges, then one connection from the start
    kOneConnection,  // the extra connections refused (503), the file goes on with the one it has
    kShrunk,         // the file is shorter than the length query said: no file, a stated failure,
                     // then a run that measures it again completes
};

struct HostCase {
    const char* label;
    std::int64_t size;
    const char* directives;  // for the server block
    const char* http;        // for the http block
    HostOutcome outcome;
};

// One connection per client, so that a second one in parallel is answered 503.
constexpr const char* kOneConnectionZone = "limit_conn_zone $binary_remote_addr zone=one:1m;";
// The length query sees the file it asked for; the pieces get a shorter one, as when the file is cut
// on the host between the two: 416 to the ranges past its new end, another length in the others.
constexpr const char* kShrunkAfterTheQuery =
    "location = /aldmoor.7z { if ($request_method = GET) { rewrite ^ /aldmoor-cut.7z last; } }";

class HttpsPiecesHostTest : public HttpsTest, public ::testing::WithParamInterface<HostCase> {
protected:
    void SetUp() override {
        StartServers({NginxServer::Https().WithExtra(GetParam().directives)}, GetParam().http);
    }
};

TEST_P(HttpsPiecesHostTest, TheFileIsWholeAndEachPieceAskedOnce) {
    const HostCase c = GetParam();
    const std::string source = Serve("aldmoor.7z", RandomBytes(static_cast<std::size_t>(c.size), 91));
    if (c.outcome == HostOutcome::kShrunk) {
        Serve("aldmoor-cut.7z", source.substr(0, static_cast<std::size_t>(c.size / 2)));
    }
    testing::internal::CaptureStderr();
    const int result = Download(UrlList({Url("aldmoor.7z")}));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::int64_t pieces = (c.size + kPiece - 1) / kPiece;
    if (c.outcome == HostOutcome::kShrunk) {
        EXPECT_EQ(result, 0) << err;
        EXPECT_FALSE(FileExists(downloads / "aldmoor.7z")) << "a file of the wrong bytes";
        EXPECT_NE(err.find("length changed on the host"), std::string::npos) << err;
        // The attempt ends at the first answer that shows the change: at most one request for each
        // connection, none again with the old length.
        const auto gets = Gets(nginx->WaitForAccesses(0, 2));
        std::string seen;
        int refused = 0;
        for (const auto& g : gets) {
            seen += g.range + " " + std::to_string(g.status) + "\n";
            refused += g.status == 416 ? 1 : 0;
        }
        // The change shows either as a 416 past the new end or as a 206 whose total is the new
        // length: whichever answer comes first ends the attempt, so no 416 need be logged.
        EXPECT_GE(gets.size(), 1u) << seen;
        EXPECT_LE(gets.size(), 4u) << seen;
        std::printf("[ figures ] %zu GETs, %d answered 416\n", gets.size(), refused);
        // The next run measures the file again and gets the host's bytes, none of the old ones.
        const std::string cut = Serve("aldmoor.7z", source.substr(0, static_cast<std::size_t>(c.size / 2)));
        EXPECT_EQ(Download(UrlList({Url("aldmoor.7z")})), 1);
        EXPECT_TRUE(ReadFile(downloads / "aldmoor.7z") == cut);
        return;
    }
    EXPECT_EQ(result, 1) << err;
    ASSERT_TRUE(FileExists(downloads / "aldmoor.7z"));
    EXPECT_EQ(FileLength(downloads / "aldmoor.7z"), c.size);
    EXPECT_TRUE(ReadFile(downloads / "aldmoor.7z") == source) << "the final bytes differ";
    EXPECT_FALSE(FileExists(downloads / "aldmoor.7z.bv!"));
    EXPECT_FALSE(FileExists(downloads / "aldmoor.7z.bv!.pieces"));
    EXPECT_FALSE(FileExists(downloads / "aldmoor.7z.bv!.tag"));

    if (c.outcome == HostOutcome::kNoGet) {
        EXPECT_TRUE(Gets(nginx->WaitForAccesses(0, 1)).empty());
        return;
    }
    const bool inPieces = c.outcome != HostOutcome::kOneGet;
    const auto gets = Gets(nginx->WaitForAccesses(0, inPieces ? static_cast<std::size_t>(pieces) + 1 : 2));
    if (!inPieces) {
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].range, "");
        EXPECT_EQ(gets[0].status, 200);
        return;
    }
    if (c.outcome == HostOutcome::kRangeIgnored) {
        // Every connection's first answer is a whole file; none of it lands as a piece. Then one
        // connection from the start.
        ASSERT_FALSE(gets.empty());
        EXPECT_EQ(gets.back().range, "");
        EXPECT_EQ(gets.back().status, 200);
        EXPECT_LE(gets.size(), 5u);
        // The one connection is still followed: its record names every byte and has ended.
        const std::shared_ptr<PieceRanges> followed = FindPieceRanges(downloads / "aldmoor.7z.bv!");
        ASSERT_NE(followed, nullptr);
        EXPECT_TRUE(followed->Ended());
        EXPECT_EQ(followed->BytesPresent(), c.size);
        return;
    }
    std::string seen;
    for (const auto& g : gets) {
        seen += g.range + " " + std::to_string(g.status) + "\n";
    }
    // nginx logs an answer when it ends, so the log's order is not the order asked; the resume test
    // checks that the last piece comes first.
    std::vector<int> asked(static_cast<std::size_t>(pieces), 0);
    std::int64_t answered = 0;
    std::int64_t refused = 0;
    for (const auto& g : gets) {
        if (g.status == 503 && c.outcome == HostOutcome::kOneConnection) {
            ++refused;
            continue;
        }
        EXPECT_EQ(g.status, 206);
        ++answered;
        for (std::int64_t p = 0; p < pieces; ++p) {
            if (g.range == PieceRange(c.size, p)) {
                ++asked[static_cast<std::size_t>(p)];
            }
        }
    }
    EXPECT_EQ(answered, pieces) << seen;
    for (std::int64_t p = 0; p < pieces; ++p) {
        EXPECT_EQ(asked[static_cast<std::size_t>(p)], 1) << "piece " << p << "\n" << seen;
    }
    if (c.outcome == HostOutcome::kOneConnection) {
        // A refused connection is not asked again: at most one refusal for each extra connection.
        EXPECT_GE(refused, 1) << seen;
        EXPECT_LE(refused, 3) << seen;
        std::printf("[ figures ] %lld pieces answered, %lld connections refused\n",
                    static_cast<long long>(answered), static_cast<long long>(refused));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HttpsPiecesHostTest,
    ::testing::Values(HostCase{"Plain", 5 * kPiece + 12345, "", "", HostOutcome::kPieces},
                      HostCase{"Shaped", 6 * kPiece + 1, "limit_rate 2m;", "", HostOutcome::kPieces},
                      HostCase{"OneConnectionAllowed", 8 * kPiece + 5, "limit_rate 1m; limit_conn one 1;",
                               kOneConnectionZone, HostOutcome::kOneConnection},
                      HostCase{"RangeIgnored", 5 * kPiece, "max_ranges 0;", "", HostOutcome::kRangeIgnored},
                      HostCase{"ShrunkAfterTheLengthQuery", 6 * kPiece, kShrunkAfterTheQuery, "",
                               HostOutcome::kShrunk},
                      HostCase{"ThresholdMinusOne", kThreshold - 1, "", "", HostOutcome::kOneGet},
                      HostCase{"ThresholdPlusOne", kThreshold + 1, "", "", HostOutcome::kPieces},
                      HostCase{"ExactlyThePieces", kThreshold, "", "", HostOutcome::kPieces},
                      HostCase{"Empty", 0, "", "", HostOutcome::kNoGet}),
    [](const auto& info) { return std::string(info.param.label); });

class HttpsPiecesShapedTest : public HttpsTest {
protected:
    void SetUp() override { StartServers({NginxServer::Https().WithLimitRate("300k")}); }

    // Starts the download on another thread; the caller stops or waits for it.
    std::future<int> Start(const std::string& list, int id) {
        return std::async(std::launch::async, [this, list, id] { return Download(list, nullptr, id); });
    }
};

// A stopped file keeps its finished pieces in the record; the next call asks only for what is
// missing: at most the pieces that were in flight come again.
TEST_F(HttpsPiecesShapedTest, AStoppedFileResumesFromItsPieceRecord) {
    constexpr std::int64_t kSize = 12 * kPiece + 777;
    const std::string source = Serve("data.pkd", RandomBytes(kSize, 92));
    const std::string list = UrlList({Url("data.pkd")});
    const std::string temp = downloads / "data.pkd.bv!";
    auto running = Start(list, 61);
    PieceRecord record;
    for (int i = 0; i < 600; ++i) {
        if (ReadPieceRecord(PieceRecordPathFor(temp), record) && record.BytesPresent() > 4 * kPiece) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(NN_Stop(61), 1);
    ASSERT_EQ(running.get(), NN_DOWN_STOPPED);
    const std::shared_ptr<PieceRanges> stopped = FindPieceRanges(temp);
    ASSERT_NE(stopped, nullptr);
    ASSERT_TRUE(ReadPieceRecord(PieceRecordPathFor(temp), record));
    const std::int64_t kept = record.BytesPresent();
    EXPECT_GT(kept, 0);
    EXPECT_EQ(FileLength(temp), kSize) << "the last piece came first";
    const std::size_t before = nginx->WaitForAccesses(0, 1).size();

    EXPECT_EQ(Download(list), 1);
    EXPECT_TRUE(ReadFile(downloads / "data.pkd") == source);
    EXPECT_FALSE(FileExists(PieceRecordPathFor(temp)));
    // The resumed call's record describes the same bytes: a reader of the stopped one goes on there.
    const std::shared_ptr<PieceRanges> resumed = FindPieceRanges(temp);
    ASSERT_NE(resumed, nullptr);
    EXPECT_NE(resumed, stopped);
    EXPECT_EQ(resumed->Lineage(), stopped->Lineage());
    auto all = nginx->Accesses(0);
    std::int64_t sentAgain = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i].method == "GET") {
            sentAgain += all[i].bytesSent;
        }
    }
    std::printf("[ figures ] kept %lld of %lld bytes; the second call fetched %lld\n",
                static_cast<long long>(kept), static_cast<long long>(kSize),
                static_cast<long long>(sentAgain));
    EXPECT_LE(sentAgain, kSize - kept + 4 * kPiece);
}

// The file changes on the host while its pieces come: the answers' validator no longer matches the
// record's, and the file restarts from zero instead of mixing two files.
TEST_F(HttpsPiecesShapedTest, AFileChangedMidwayRestartsFromZero) {
    constexpr std::int64_t kSize = 24 * kPiece;
    Serve("data.pkd", RandomBytes(kSize, 98));
    // The new version is ready beforehand, so that it replaces the old one at once.
    const std::string second = RandomBytes(kSize, 99);
    const std::string fresh = served / "data.pkd.new";
    ASSERT_TRUE(WriteFile(fresh, second));
    // Same length, another time: nginx's entity tag changes.
    const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), later, 0), 0);
    const std::string temp = downloads / "data.pkd.bv!";
    auto running = Start(UrlList({Url("data.pkd")}), 64);
    PieceRecord record;
    for (int i = 0; i < 600; ++i) {
        if (ReadPieceRecord(PieceRecordPathFor(temp), record) && record.BytesPresent() > 2 * kPiece) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    const std::shared_ptr<PieceRanges> old = FindPieceRanges(temp);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(std::rename(fresh.c_str(), (served / "data.pkd").c_str()), 0);
    testing::internal::CaptureStderr();
    const int result = running.get();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 1) << err;
    // From zero: nothing a reader took from the old file's record holds for the new one.
    const std::shared_ptr<PieceRanges> now = FindPieceRanges(temp);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now->Lineage(), old->Lineage());
    EXPECT_TRUE(ReadFile(downloads / "data.pkd") == second) << "the final file mixes two versions";
    EXPECT_NE(err.find("changed on the host"), std::string::npos) << err;
}

// A reader follows the transfer through the registry: a range in the middle is reported present
// once it is on disk, with the file's bytes there, long before the whole file is.
TEST_F(HttpsPiecesShapedTest, AReaderWaitsForARangeNotForTheFile) {
    constexpr std::int64_t kSize = 40 * kPiece;
    const std::string source = Serve("aldmoor.7z", RandomBytes(kSize, 93));
    const std::string temp = downloads / "aldmoor.7z.bv!";
    EXPECT_EQ(WaitForRange(downloads / "never.bin.bv!", 0, 10, nullptr, 0), RangeState::kNotInPieces);
    auto running = Start(UrlList({Url("aldmoor.7z")}), 62);
    // The transfer registers before its first byte: wait until it has.
    RangeState state = RangeState::kNotInPieces;
    for (int i = 0; i < 500 && state == RangeState::kNotInPieces; ++i) {
        state = WaitForRange(temp, 0, 1, nullptr, 0);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(state, RangeState::kNotInPieces);
    // A range in the middle of the file: its pieces go to the front of the queue.
    const std::int64_t offset = 30 * kPiece + 100;
    const std::int64_t length = kPiece;
    const auto asked = Clock::now();
    EXPECT_EQ(WaitForRange(temp, offset, length, nullptr, 60000), RangeState::kPresent);
    const double waited = std::chrono::duration<double>(Clock::now() - asked).count();
    const std::string bytes = ReadFile(temp);
    ASSERT_GE(static_cast<std::int64_t>(bytes.size()), offset + length);
    EXPECT_TRUE(bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)) ==
                source.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "the range came before the whole file";
    std::printf("[ figures ] a range of two pieces was present after %.2f s\n", waited);
    EXPECT_EQ(NN_Stop(62), 1);
    EXPECT_EQ(running.get(), NN_DOWN_STOPPED);
    EXPECT_EQ(WaitForRange(temp, 0, kSize, nullptr, 0), RangeState::kStopped);
}

// A host that ignores Range: the file comes on one connection from its start, and a reader follows
// it as it grows, as it would follow pieces. Every byte named present is the file's byte in the
// temporary while the transfer still runs; a second call starts from zero under a new lineage.
class HttpsRangeIgnoredTest : public HttpsTest {
protected:
    void SetUp() override {
        StartServers({NginxServer::Https().WithLimitRate("300k").WithExtra("max_ranges 0;")});
    }
};

TEST_F(HttpsRangeIgnoredTest, AReaderFollowsAFileThatComesOnOneConnection) {
    constexpr std::int64_t kSize = 2 * kThreshold + 4321;
    const std::string source = Serve("aldmoor.7z", RandomBytes(kSize, 95));
    const std::string temp = downloads / "aldmoor.7z.bv!";
    auto running = std::async(std::launch::async, [this] { return Download(UrlList({Url("aldmoor.7z")})); });
    // The pieces are tried first; the record to follow is the one written from byte 0.
    std::shared_ptr<PieceRanges> followed;
    for (int i = 0; i < 1000 && !(followed && followed->PieceSize() == kSize); ++i) {
        followed = FindPieceRanges(temp);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(followed && followed->PieceSize() == kSize) << "the one connection was not registered";
    // Half the file, while the rest still arrives: the bytes are in the temporary, not in a buffer.
    const std::int64_t half = kSize / 2;
    ASSERT_EQ(followed->Wait(0, half, {}, 60000), RangeState::kPresent);
    EXPECT_FALSE(followed->Ended()) << "the half came only with the end";
    {
        const std::string bytes = ReadFile(temp);
        const std::int64_t named = followed->PresentFrom(0, kSize);
        ASSERT_GE(static_cast<std::int64_t>(bytes.size()), named);
        EXPECT_TRUE(bytes.substr(0, static_cast<std::size_t>(named)) ==
                    source.substr(0, static_cast<std::size_t>(named)));
    }
    EXPECT_EQ(running.get(), 1);
    EXPECT_TRUE(followed->Ended());
    EXPECT_EQ(followed->Wait(0, kSize, {}, 0), RangeState::kPresent);
    EXPECT_TRUE(ReadFile(downloads / "aldmoor.7z") == source);

    // Fetched again into the same folder: from zero, so nothing of the old record carries over.
    ASSERT_EQ(std::remove((downloads / "aldmoor.7z").c_str()), 0);
    ASSERT_TRUE(WriteFile(temp, source.substr(0, 1000)));
    EXPECT_EQ(Download(UrlList({Url("aldmoor.7z")})), 1);
    const std::shared_ptr<PieceRanges> again = FindPieceRanges(temp);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, followed);
    EXPECT_NE(again->Lineage(), followed->Lineage());
    EXPECT_TRUE(ReadFile(downloads / "aldmoor.7z") == source);
}

// Stop with every connection held by a slow host: the call ends within the stop's bound.
TEST_F(HttpsPiecesShapedTest, AStopEndsEveryConnectionWithinTwoSeconds) {
    const std::string source = Serve("glim.pkd", RandomBytes(16 * kPiece, 94));
    auto running = Start(UrlList({Url("glim.pkd")}), 63);
    for (int i = 0; i < 500 && nginx->Accesses(0).empty() && FileLength(downloads / "glim.pkd.bv!") <= 0;
         ++i) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(running.wait_for(0s), std::future_status::timeout);
    const auto stopAt = Clock::now();
    EXPECT_EQ(NN_Stop(63), 1);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    const double took = std::chrono::duration<double>(Clock::now() - stopAt).count();
    EXPECT_EQ(running.get(), NN_DOWN_STOPPED);
    std::printf("[ figures ] four connections stopped after %.3f s\n", took);
    // 2 s is the goal; the bound leaves room for sanitizers on a loaded machine.
    EXPECT_LT(took, 4.0);
}

// A piece whose connection falls silent mid-answer (the end-game asks for its rest on a free
// connection), or is cut (the piece goes on from what was written): the file is whole either way, and
// the rest of that piece is asked from inside it, never from its start again.
struct RelayCase {
    const char* label;
    TcpRelay::Fault fault;
};

class HttpsPiecesRelayTest : public HttpsTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(HttpsPiecesRelayTest, TheFileIsWholeAndTheBrokenPieceGoesOnFromItsBytes) {
    constexpr std::int64_t kSize = 10 * kPiece + 99;
    const std::string source = Serve("aldmoor.7z", RandomBytes(kSize, 97));
    TcpRelay relay(nginx->Port(0), 100000, GetParam().fault);
    ASSERT_TRUE(relay.ok());
    const auto started = Clock::now();
    EXPECT_EQ(Download(UrlList({relay.Url("aldmoor.7z")})), 1);
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_TRUE(relay.FaultHappened());
    EXPECT_TRUE(ReadFile(downloads / "aldmoor.7z") == source);
    std::printf("[ figures ] %s: the file was whole after %.1f s\n", GetParam().label, took);
    bool resumedInside = false;
    for (const auto& g : Gets(nginx->Accesses(0))) {
        long long first = -1;
        if (std::sscanf(g.range.c_str(), "bytes=%lld-", &first) == 1 && first % kPiece != 0) {
            resumedInside = true;
        }
    }
    EXPECT_TRUE(resumedInside) << "the broken piece's rest was asked for from inside it";
}

INSTANTIATE_TEST_SUITE_P(Faults, HttpsPiecesRelayTest,
                         ::testing::Values(RelayCase{"Stalled", TcpRelay::Fault::kStall},
                                           RelayCase{"Cut", TcpRelay::Fault::kDrop}),
                         [](const auto& info) { return std::string(info.param.label); });

// While a transfer in pieces runs (its last piece first, so its temporary has the file's length
// almost at once), no reader is ever told the whole file is there: the record exists before the
// temporary grows, every record on the disk can be read, and what a reader is told only grows.
TEST_F(HttpsPiecesShapedTest, NoReaderTakesTheTemporaryForWholeWhileItArrives) {
    constexpr std::int64_t kSize = std::int64_t{256} << 20;  // sparse on both sides
    {
        const int fd =
            ::open((served / "aldmoor.7z").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, kSize), 0);
        ::close(fd);
    }
    const std::string temp = downloads / "aldmoor.7z.bv!";
    const std::string recordPath = PieceRecordPathFor(temp);
    auto running = Start(UrlList({Url("aldmoor.7z")}), 65);
    std::vector<std::string> faults;
    std::int64_t most = 0;
    int samples = 0;
    bool fullLength = false;
    // Equal connections end their pieces together, the moment a record used to name a piece in flight
    // with all its bytes: twenty pieces hold several such moments.
    const auto until = Clock::now() + 90s;
    while (Clock::now() < until && faults.size() < 5 && !(fullLength && most >= 20 * kPiece)) {
        struct stat st {};
        const bool haveTemp = ::lstat(temp.c_str(), &st) == 0;
        const bool haveRecord = ::access(recordPath.c_str(), F_OK) == 0;  // after the temporary's length
        const std::string at = " (sample " + std::to_string(samples) + ")";
        if (haveTemp && st.st_size >= kSize) {
            fullLength = true;
            if (!haveRecord) {
                faults.push_back("the temporary has its full length without a record" + at);
            }
        }
        PieceRecord record;
        if (haveRecord && !ReadPieceRecord(recordPath, record)) {
            faults.push_back("a record no reader can read" + at);
        }
        const std::int64_t present = BytesPresent(temp, kSize);
        if (present == kSize) {
            faults.push_back("the whole file reported present while it arrives" + at);
        }
        if (haveTemp && present < most) {
            faults.push_back("present went back from " + std::to_string(most) + " to " +
                             std::to_string(present) + at);
        }
        most = std::max(most, present);
        ++samples;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(NN_Stop(65), 1);
    EXPECT_EQ(running.get(), NN_DOWN_STOPPED);
    for (const std::string& fault : faults) {
        ADD_FAILURE() << fault;
    }
    EXPECT_TRUE(fullLength) << "the last piece came first";
    const std::int64_t kept = BytesPresent(temp, kSize);
    EXPECT_GE(kept, most);
    EXPECT_LT(kept, kSize);
    std::printf("[ figures ] %d samples; %lld bytes present at the stop\n", samples,
                static_cast<long long>(kept));
}

// A full-length temporary without a piece record may hold holes: it is fetched again whole.
TEST_F(HttpsTest, AFullLengthTemporaryWithoutARecordStartsFromZero) {
    constexpr std::int64_t kSize = 5 * kPiece;
    const std::string source = Serve("data.pkd", RandomBytes(kSize, 95));
    ASSERT_TRUE(WriteFile(downloads / "data.pkd.bv!", std::string(static_cast<std::size_t>(kSize), '\0')));
    ASSERT_TRUE(WriteFile(downloads / "data.pkd.bv!.tag", "\"whatever\""));
    EXPECT_EQ(Download(UrlList({Url("data.pkd")})), 1);
    EXPECT_TRUE(ReadFile(downloads / "data.pkd") == source);
}

// A shorter temporary without a record holds the file's first bytes: they are kept.
TEST_F(HttpsTest, AShorterTemporaryWithoutARecordKeepsItsBytes) {
    constexpr std::int64_t kSize = 5 * kPiece + 10;
    constexpr std::int64_t kKept = 2 * kPiece + 1000;
    const std::string source = Serve("data.pkd", RandomBytes(kSize, 96));
    ASSERT_TRUE(WriteFile(downloads / "data.pkd.bv!", source.substr(0, kKept)));
    EXPECT_EQ(Download(UrlList({Url("data.pkd")})), 1);
    EXPECT_TRUE(ReadFile(downloads / "data.pkd") == source);
    std::int64_t sent = 0;
    for (const auto& g : Gets(nginx->WaitForAccesses(0, 4))) {
        sent += g.bytesSent;
    }
    EXPECT_EQ(sent, kSize - kKept);
}

}  // namespace
}  // namespace orvex::test
