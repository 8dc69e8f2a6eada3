// HTTPS transfers against a remote file that changed under a temporary file, and against hosts that
// hold a transfer or a length query open: the result is the current file or a stop within about a
// second, never a mix of two files nor a wait on a silent host. A resumed transfer's rate counts only
// its own bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "down/curl_pieces.h"
#include "down/curl_transfer.h"
#include "down/engine.h"
#include "platform/files.h"
#include "tests/down/https_fixture.h"
#include "tests/down/https_relay.h"
#include "tests/support/fault_server.h"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A temporary file longer than the remote file cannot be part of it (the server would answer 416 to
// every resume): it is fetched again from byte 0.
TEST_F(HttpsTest, ATemporaryLongerThanTheFileStartsAgain) {
    const std::string source = Serve("glim.pkd", RandomBytes(50000, 31));
    ASSERT_TRUE(WriteFile(downloads / "glim.pkd.bv!", RandomBytes(60000, 32)));
    EXPECT_EQ(Download(UrlList({Url("glim.pkd")})), 1);
    EXPECT_EQ(ReadFile(downloads / "glim.pkd"), source);
    EXPECT_FALSE(FileExists(downloads / "glim.pkd.bv!"));
    EXPECT_FALSE(FileExists(downloads / "glim.pkd.bv!.tag"));
}

class HttpsChangedFileTest : public HttpsTest {
protected:
    void SetUp() override { StartServers({NginxServer::Https().WithLimitRate("200k")}); }
};

// A transfer stopped half-way keeps the validator of the answer it started from; when the file on
// the server is replaced (here by a longer one) the resume carries it as If-Range, the server sends
// the new file whole and it replaces the old bytes instead of being appended to them.
TEST_F(HttpsChangedFileTest, AReplacedRemoteFileIsFetchedWholeNotMixed) {
    const std::string first = Serve("data.pkd", RandomBytes(1000000, 33));
    const std::string list = UrlList({Url("data.pkd")});
    const std::string temp = downloads / "data.pkd.bv!";
    auto running = std::async(std::launch::async, [&] { return Download(list, nullptr, 51); });
    for (int i = 0; i < 400 && FileLength(temp) < 200000; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(NN_Stop(51), 1);
    ASSERT_EQ(running.get(), NN_DOWN_STOPPED);
    const std::int64_t kept = FileLength(temp);
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, 1000000);
    EXPECT_FALSE(ReadFile(temp + ".tag").empty()) << "the validator is kept beside the temporary";

    // Sizes differ, so nginx's entity tag differs too.
    const std::string second = Serve("data.pkd", RandomBytes(1300000, 34));
    EXPECT_EQ(Download(list), 1);
    EXPECT_EQ(ReadFile(downloads / "data.pkd"), second);
    EXPECT_FALSE(FileExists(temp));
    EXPECT_FALSE(FileExists(temp + ".tag"));
    auto all = nginx->WaitForAccesses(0, 4);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(all.back().status, 200) << "the changed file comes whole";
}

// An unchanged file resumes as before: If-Range matches and the server sends the rest.
TEST_F(HttpsChangedFileTest, AnUnchangedFileResumesWithItsValidator) {
    const std::string source = Serve("glim_1.pkd", RandomBytes(1000000, 35));
    const std::string list = UrlList({Url("glim_1.pkd")});
    const std::string temp = downloads / "glim_1.pkd.bv!";
    auto running = std::async(std::launch::async, [&] { return Download(list, nullptr, 52); });
    for (int i = 0; i < 400 && FileLength(temp) < 200000; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(NN_Stop(52), 1);
    ASSERT_EQ(running.get(), NN_DOWN_STOPPED);
    const std::int64_t kept = FileLength(temp);
    EXPECT_EQ(Download(list), 1);
    EXPECT_EQ(ReadFile(downloads / "glim_1.pkd"), source);
    auto all = nginx->WaitForAccesses(0, 4);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(all.back().status, 206);
}

// Stop latency. A host that accepts the connection and never answers TLS holds the length query
// in its handshake; a host that stalls mid-body holds the transfer. A stop (NN_Stop, or New_Stop)
// must end either within about a second: asserted with a generous bound for a loaded machine, and
// the figures printed for the record.
struct StopCase {
    const char* label;
    bool silentTls;  // else: stall in the middle of the body
    bool stopAll;    // New_Stop instead of NN_Stop
};

class HttpsStopLatencyTest : public HttpsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(HttpsStopLatencyTest, AStopEndsTheCallWithinASecondOrSo) {
    const StopCase c = GetParam();
    FaultServer silent;
    Reply never = Reply::Stall("", 120000);
    never.readRequest = false;
    silent.SetHandler([never](const std::string&, int) { return never; });
    const std::string source = Serve("data.pkd", RandomBytes(3000000, 36));
    TcpRelay relay(nginx->Port(0), 500000, TcpRelay::Fault::kStall);
    ASSERT_TRUE(relay.ok());
    const std::string url = c.silentTls ? "https://127.0.0.1:" + std::to_string(silent.Port()) + "/data.pkd"
                                        : relay.Url("data.pkd");

    constexpr int kId = 53;
    auto running = std::async(std::launch::async, [&] { return Download(UrlList({url}), nullptr, kId); });
    if (c.silentTls) {
        ASSERT_TRUE(silent.WaitForRequests(0));
        std::this_thread::sleep_for(1500ms);  // well into the handshake's wait
    } else {
        for (int i = 0; i < 500 && !relay.FaultHappened(); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(relay.FaultHappened());
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(running.wait_for(0s), std::future_status::timeout) << "the host held the call";

    const auto stopAt = Clock::now();
    EXPECT_EQ(c.stopAll ? New_Stop() : NN_Stop(kId), 1);
    const double stopReturned = SecondsSince(stopAt);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    const double callEnded = SecondsSince(stopAt);
    EXPECT_EQ(running.get(), NN_DOWN_STOPPED);
    std::printf("[ figures ] %s: stop returned after %.3f s, the download call ended after %.3f s\n", c.label,
                stopReturned, callEnded);
    // 2 s is the goal; the bound leaves room for a loaded machine, not for a missed stop.
    EXPECT_LT(stopReturned, 5.0);
    EXPECT_LT(callEnded, 5.0);
    EXPECT_FALSE(FileExists(downloads / "data.pkd"));
}

INSTANTIATE_TEST_SUITE_P(Hosts, HttpsStopLatencyTest,
                         ::testing::Values(StopCase{"SilentTlsNNStop", true, false},
                                           StopCase{"SilentTlsNewStop", true, true},
                                           StopCase{"StallMidBodyNNStop", false, false},
                                           StopCase{"StallMidBodyNewStop", false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Without a stop, a host that never answers TLS costs the connect limit, not libcurl's 300 s.
TEST_F(HttpsTest, ASilentTlsHostFailsAfterTheConnectLimit) {
    FaultServer silent;
    Reply never = Reply::Stall("", 120000);
    never.readRequest = false;
    silent.SetHandler([never](const std::string&, int) { return never; });
    const auto start = Clock::now();
    EXPECT_EQ(Download(UrlList({"https://127.0.0.1:" + std::to_string(silent.Port()) + "/x.bin"})), 0);
    const double took = SecondsSince(start);
    std::printf("[ figures ] silent TLS host: the call failed after %.1f s\n", took);
    EXPECT_LT(took, 60.0);
    EXPECT_FALSE(FileExists(downloads / "x.bin"));
}

// Part of a large file is on the disk when the call begins (sparse, so the size costs nothing); the
// host sends at most kCap bytes a second on each connection. Every rate a posted record reports
// counts only what this call fetched: a sample spans at least a second, so no rate is above what the
// call has brought so far, nor above the host's cap; and the time left that follows from the first
// rate is at least what the cap allows. A rate taken from the resume offset breaks the first bound
// from the first record on, whatever the machine's clock.
struct ResumedRateCase {
    const char* label;
    bool pieces;  // resumed from a piece record, else from a temporary shorter than the file
};

class HttpsResumedRateTest : public HttpsTest, public ::testing::WithParamInterface<ResumedRateCase> {
protected:
    static constexpr std::int64_t kCap = 300 * 1024;
    void SetUp() override { StartServers({NginxServer::Https().WithLimitRate("300k")}); }
};

bool SparseFile(const std::string& path, std::int64_t length) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool sized = ::ftruncate(::fileno(f), static_cast<off_t>(length)) == 0;
    return std::fclose(f) == 0 && sized;
}

// Restores an environment variable when the test ends.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_P(HttpsResumedRateTest, TheRateCountsOnlyThisCallsBytes) {
    constexpr std::int64_t kSize = std::int64_t{8} << 30;
    constexpr std::int64_t kPiece = 4 << 20;
    // Far more than the call can bring before its first sample, and little enough that the resume's
    // check of the kept pieces (every byte read back) costs about a second.
    constexpr std::int64_t kResumed = std::int64_t{512} << 20;
    const bool pieces = GetParam().pieces;
    // In pieces at the default size; on one connection with the threshold above the file.
    ScopedEnv threshold("ORVEX_PIECES_THRESHOLD", std::to_string(pieces ? kPiece : 2 * kSize));
    ScopedEnv pieceSize("ORVEX_PIECES_SIZE", std::to_string(kPiece));
    ScopedEnv connections("ORVEX_PIECES_CONNECTIONS", "4");
    ASSERT_TRUE(SparseFile(served / "aldmoor.7z", kSize));
    const std::string temp = downloads / "aldmoor.7z.bv!";
    if (pieces) {
        // The first half done; the validator comes from the first answer.
        ASSERT_TRUE(SparseFile(temp, kSize));
        PieceRecord record;
        record.length = kSize;
        record.pieceSize = kPiece;
        record.done.assign(static_cast<std::size_t>(record.Pieces()), false);
        record.inFlight.assign(static_cast<std::size_t>(record.Pieces()), 0);
        std::fill(record.done.begin(), record.done.begin() + kResumed / kPiece, true);
        // The sparse temporary holds zeros: each kept piece's checksum is that of a piece of zeros.
        const std::string zeros(static_cast<std::size_t>(kPiece), '\0');
        record.sums.assign(record.done.size(), 0);
        std::fill(record.sums.begin(), record.sums.begin() + kResumed / kPiece,
                  Crc32c(0, zeros.data(), zeros.size()));
        ASSERT_TRUE(WritePieceRecord(PieceRecordPathFor(temp), record));
        ASSERT_EQ(BytesPresent(temp, kSize), kResumed);
    } else {
        ASSERT_TRUE(SparseFile(temp, kResumed));
    }
    const double capTotal = static_cast<double>(kCap) * (pieces ? 4 : 1);

    PostedRecords posted;
    const NN_NotifyTarget target = posted.Target();
    auto running =
        std::async(std::launch::async, [&] { return Download(UrlList({Url("aldmoor.7z")}), &target, 66); });
    // The engine samples every five seconds: wait for the first sample.
    const auto until = Clock::now() + 60s;
    int sampled = 0;
    while (Clock::now() < until && sampled < 1) {
        std::this_thread::sleep_for(100ms);
        sampled = 0;
        for (const auto& p : posted.Posts()) {
            sampled += p.job.speed > 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(NN_Stop(66), 1);
    EXPECT_EQ(running.get(), NN_DOWN_STOPPED);

    const auto posts = posted.Posts();
    ASSERT_FALSE(posts.empty());
    bool firstRate = true;
    for (const auto& p : posts) {
        const NN_CurlJob& job = p.job;
        const std::int64_t fetched = job.current - kResumed;
        const double perSecond = job.speed * 1000.0;
        SCOPED_TRACE(std::string("current ") + std::to_string(job.current) + ", rate " +
                     std::to_string(perSecond));
        EXPECT_GE(fetched, 0) << "the resumed bytes stay";
        // One TLS record of slack for a byte count taken a moment later than the sample.
        EXPECT_LE(perSecond, static_cast<double>(fetched) + 65536.0) << "more than this call brought";
        EXPECT_LE(perSecond, 3.0 * capTotal) << "above the host's cap";
        if (job.speed > 0 && firstRate) {
            firstRate = false;
            const double secondsLeft = static_cast<double>(kSize - job.current) / perSecond;
            EXPECT_GE(secondsLeft, static_cast<double>(kSize - job.current) / (3.0 * capTotal));
            std::printf("[ figures ] %s: first rate %.0f KiB/s (cap %.0f KiB/s), %.0f s left\n",
                        GetParam().label, perSecond / 1024.0, capTotal / 1024.0, secondsLeft);
        }
    }
    EXPECT_FALSE(firstRate) << "no rate was reported: the call ended before a sample";
}

INSTANTIATE_TEST_SUITE_P(Resumes, HttpsResumedRateTest,
                         ::testing::Values(ResumedRateCase{"OneConnection", false},
                                           ResumedRateCase{"Pieces", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A host whose answers go on past the range asked (behind a TLS front, as a broken cache or proxy
// would): each piece keeps its asked bytes, the rest is dropped, and the piece counts as done. The
// first run's host also refuses some pieces, so the run ends short; the rerun, against an honest
// host, asks for exactly the pieces that were missing. No request anywhere names an empty or
// reversed range.
struct LongAnswerCase {
    const char* label;
    bool withLength;  // the surplus within a Content-Length, else until the connection closes
};

class PiecesLongAnswerTest : public ::testing::TestWithParam<LongAnswerCase> {
protected:
    static constexpr std::int64_t kPiece = 65536;
    static constexpr std::int64_t kLength = 10 * kPiece - 777;

    ScopedTestCaTrust trust;
    TempDir folder;
};

std::string RangeText(std::int64_t first, std::int64_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
}

TEST_P(PiecesLongAnswerTest, TheAskedBytesAreKeptAndTheRerunFetchesOnlyWhatWasMissing) {
    ASSERT_TRUE(GetTestCa().ok) << GetTestCa().error;
    const std::string content = RandomBytes(static_cast<std::size_t>(kLength), 41);
    const bool withLength = GetParam().withLength;
    FaultServer hostile;
    hostile.SetHandler([&content, withLength](const std::string& request, int) {
        std::int64_t first = 0, last = 0;
        if (!RequestRange(request, first, last) || first < 0 || last < first || last >= kLength) {
            return Reply::Whole(HttpResponseWithLength(400, {}, ""));  // a bad range: the test fails below
        }
        if (first / kPiece >= 5 && first / kPiece <= 8) {
            return Reply::Whole(HttpResponseWithLength(503, {}, ""));
        }
        const std::string body =
            content.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1)) +
            RandomBytes(1000, static_cast<unsigned>(first));
        const std::vector<Header> headers = {
            {"Content-Range", "bytes " + RangeText(first, last) + "/" + std::to_string(kLength)}};
        if (withLength) {
            return Reply::Whole(HttpResponseWithLength(206, headers, body));
        }
        std::vector<Header> closing = headers;
        closing.emplace_back("Connection", "close");
        return Reply::Whole(HttpResponse(206, closing, body));
    });
    FaultServer honest;
    honest.SetHandler(ServeFile(content, true));
    TempDir served;  // nothing is served from it: every answer comes from behind the front
    auto front = [&served](int port) {
        return NginxServer::Https(served.path())
            .WithExtra("location / { proxy_pass http://127.0.0.1:" + std::to_string(port) +
                       "; proxy_buffering off; proxy_http_version 1.1; }");
    };
    Nginx nginx({front(hostile.Port()), front(honest.Port())});
    ASSERT_TRUE(nginx.ok()) << nginx.error();

    const std::string temp = folder / "f.bin.bv!";
    const PieceSettings settings{1, kPiece, 2};
    auto run = [&](std::size_t server) {
        CurlJob job;
        job.tempPath = &temp;
        job.url = nginx.Url(server, "f.bin");
        job.remoteLength = static_cast<double>(kLength);
        return FetchInPieces(job, settings);
    };
    EXPECT_EQ(run(0), PiecesResult::kFailed);
    PieceRecord record;
    ASSERT_TRUE(ReadPieceRecord(PieceRecordPathFor(temp), record));
    EXPECT_EQ(record.done,
              (std::vector<bool>{true, true, true, true, true, false, false, false, false, true}));

    EXPECT_EQ(run(1), PiecesResult::kComplete);
    EXPECT_TRUE(ReadFile(temp) == content);

    auto asked = [](const std::vector<std::string>& requests) {
        std::vector<std::string> ranges;
        for (const std::string& r : requests) {
            std::int64_t first = 0, last = 0;
            ranges.push_back(RequestRange(r, first, last) ? RangeText(first, last) : "none");
        }
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    };
    auto piece = [](std::int64_t p) {
        return RangeText(p * kPiece, std::min(kLength, (p + 1) * kPiece) - 1);
    };
    std::vector<std::string> firstRun = {piece(0), piece(1), piece(2), piece(3), piece(4), piece(9)};
    std::vector<std::string> rerun = {piece(5), piece(6), piece(7), piece(8)};
    std::sort(firstRun.begin(), firstRun.end());
    std::sort(rerun.begin(), rerun.end());
    // The first run may have asked a refused piece or two before its connections were given up.
    std::vector<std::string> hostileAsked = asked(hostile.Requests());
    std::vector<std::string> answered;
    for (const std::string& r : hostileAsked) {
        if (std::find(rerun.begin(), rerun.end(), r) == rerun.end()) {
            answered.push_back(r);
        }
    }
    EXPECT_EQ(answered, firstRun);
    EXPECT_EQ(asked(honest.Requests()), rerun);
}

INSTANTIATE_TEST_SUITE_P(Answers, PiecesLongAnswerTest,
                         ::testing::Values(LongAnswerCase{"WithinItsLength", true},
                                           LongAnswerCase{"UntilTheConnectionCloses", false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orvex::test
