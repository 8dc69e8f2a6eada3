// HTTPS transfers against a remote file that changed under a temporary file, and against hosts that
// hold a transfer or a length query open: the result is the current file or a stop within about a
// second, never a mix of two files nor a wait on a silent host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace orvex::test
