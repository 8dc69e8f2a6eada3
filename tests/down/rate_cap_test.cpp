// The process-wide rate cap on real transfers over loopback: HTTPS pieces on four connections
// (NN_Down_nn) and the block engine on three plain-HTTP mirrors (NN_Down_n1), each against nginx.
// The rate is what the engine read from its sockets, sampled from the cap's own count over a window
// that leaves out the start. Above the cap the bounds are firm (the cap must hold); below it they
// are loose, since a loaded machine slows the transfer on its own. The bench holds the tight figures.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "down/include/nn_down.h"
#include "down/rate_limit.h"
#include "tests/down/https_fixture.h"

namespace orvex::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1024 * 1024;

// Pieces of 1 MiB over four connections for every file of 1 MiB or more.
class PieceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("ORVEX_PIECES_THRESHOLD", "1048576", 1);
        ::setenv("ORVEX_PIECES_SIZE", "1048576", 1);
        ::setenv("ORVEX_PIECES_CONNECTIONS", "4", 1);
    }
    void TearDown() override {
        ::unsetenv("ORVEX_PIECES_THRESHOLD");
        ::unsetenv("ORVEX_PIECES_SIZE");
        ::unsetenv("ORVEX_PIECES_CONNECTIONS");
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PieceEnvironment);

enum class Engine { kPieces, kBlocks };

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::kPieces ? "HttpsPieces" : "BlockMirrors";
}

// Server 0 serves over TLS for the pieces, servers 1 to 3 over plain HTTP as the block engine's
// mirrors; all serve the same folder.
class RateCapTransfer : public HttpsTest, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override {
        SetRateLimit(0);
        StartServers({NginxServer::Https(), NginxServer::Http(), NginxServer::Http(), NginxServer::Http()});
    }
    void TearDown() override {
        if (running_.valid()) {
            NN_Stop(kId);
            running_.wait();
        }
        SetRateLimit(0);
        SetRateSocketObserver({});
    }

    // Starts the download of `name` on a thread of its own.
    void Start(const std::string& name) {
        if (GetParam() == Engine::kPieces) {
            list_ = UrlList({Url(name, 0)});
            running_ = std::async(std::launch::async, [this] {
                return NN_Down_nn(list_.c_str(), downloads.path().c_str(), nullptr, kId, 0);
            });
        } else {
            list_ = UrlList({Url(name, 1), Url(name, 2), Url(name, 3)});
            running_ = std::async(std::launch::async, [this] {
                return NN_Down_n1(list_.c_str(), downloads.path().c_str(), nullptr, kId, 0);
            });
        }
    }
    int Finish() { return running_.get(); }

    // Expects what the engine read over `window`, after waiting `settle`, close to the cap: at most
    // 10 % above it, and at least `floor` of it.
    static void ExpectRate(std::int64_t cap, double floor, std::chrono::milliseconds settle,
                           std::chrono::milliseconds window, const char* when) {
        const double rate = RateOver(settle, window);
        EXPECT_LE(rate, cap * 1.10) << when;
        EXPECT_GE(rate, cap * floor) << when;
    }

    // Bytes per second the engine read over `window`, after waiting `settle`.
    static double RateOver(std::chrono::milliseconds settle, std::chrono::milliseconds window) {
        std::this_thread::sleep_for(settle);
        const std::uint64_t before = RateCountersNow().bytes;
        const auto from = Clock::now();
        std::this_thread::sleep_for(window);
        const std::uint64_t after = RateCountersNow().bytes;
        return static_cast<double>(after - before) /
               std::chrono::duration<double>(Clock::now() - from).count();
    }

    static constexpr int kId = 36;
    std::string list_;
    std::future<int> running_;
};

TEST_P(RateCapTransfer, TheMeanRateHoldsTheCap) {
    constexpr std::int64_t kCap = 2 * kMiB;
    const std::string bytes = Serve("f.bin", RandomBytes(static_cast<std::size_t>(7 * kMiB), 36));
    SetRateLimit(kCap);
    const auto started = Clock::now();
    Start("f.bin");
    ExpectRate(kCap, 0.85, 500ms, 2500ms, "the mean");
    ASSERT_EQ(Finish(), 1);
    EXPECT_TRUE(ReadFile(downloads / "f.bin") == bytes);
    // Seven MiB at two a second, whatever came before the first read.
    EXPECT_GT(Clock::now() - started, 3200ms);
}

TEST_P(RateCapTransfer, ACapChangedThroughTheExportIsFollowedWithinTwoSeconds) {
    Serve("f.bin", RandomBytes(static_cast<std::size_t>(16 * kMiB), 37));
    ASSERT_EQ(NN_SetRateLimit(kMiB), 0);
    Start("f.bin");
    ExpectRate(kMiB, 0.75, 700ms, 1000ms, "at first");
    ASSERT_EQ(NN_SetRateLimit(3 * kMiB), 0);
    ExpectRate(3 * kMiB, 0.75, 500ms, 1500ms, "raised");
    ASSERT_EQ(NN_SetRateLimit(kMiB), 0);
    ExpectRate(kMiB, 0.75, 500ms, 1500ms, "lowered");
    EXPECT_EQ(NN_SetRateLimit(-1), -1);
    EXPECT_EQ(RateLimit(), kMiB) << "a negative cap is refused and changes nothing";
}

int ReceiveBuffer(int fd) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length) == 0 ? value : -1;
}

int SystemDefaultBuffer() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int value = ReceiveBuffer(fd);
    ::close(fd);
    return value;
}

// Each connection's receive buffer as it was about to connect.
class SeenBuffers {
public:
    SeenBuffers() {
        SetRateSocketObserver([this](int fd) {
            std::lock_guard lock(mutex_);
            seen_.push_back(ReceiveBuffer(fd));
        });
    }
    ~SeenBuffers() { SetRateSocketObserver({}); }
    std::vector<int> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<int> seen_;
};

TEST_P(RateCapTransfer, WithoutACapSocketsAndWakeUpsStayAsTheSystemMakesThem) {
    const std::string bytes = Serve("f.bin", RandomBytes(static_cast<std::size_t>(4 * kMiB), 38));
    const RateCounters before = RateCountersNow();
    SeenBuffers buffers;
    Start("f.bin");
    ASSERT_EQ(Finish(), 1);
    EXPECT_TRUE(ReadFile(downloads / "f.bin") == bytes);
    const RateCounters after = RateCountersNow();
    EXPECT_EQ(after.waits, before.waits) << "no reader waited for tokens";
    EXPECT_EQ(after.buffersSet, before.buffersSet) << "no receive buffer was set";
    EXPECT_EQ(after.bytes, before.bytes) << "nothing was counted";
    const std::vector<int> seen = buffers.Seen();
    ASSERT_FALSE(seen.empty()) << "the connections are known to the cap";
    for (const int size : seen) {
        EXPECT_EQ(size, SystemDefaultBuffer());
    }
}

TEST_P(RateCapTransfer, UnderACapEachConnectionGetsASmallBufferBeforeItConnects) {
    constexpr std::int64_t kCap = kMiB;
    const std::string bytes = Serve("f.bin", RandomBytes(static_cast<std::size_t>(kMiB + kMiB / 2), 39));
    SeenBuffers buffers;
    SetRateLimit(kCap);
    Start("f.bin");
    ASSERT_EQ(Finish(), 1);
    EXPECT_TRUE(ReadFile(downloads / "f.bin") == bytes);
    const std::vector<int> seen = buffers.Seen();
    ASSERT_FALSE(seen.empty());
    for (const int size : seen) {
        // Kernels report twice what was set: at most 50 ms of the cap.
        EXPECT_LE(size, 2 * kCap / 20);
        EXPECT_LT(size, SystemDefaultBuffer());
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, RateCapTransfer, ::testing::Values(Engine::kPieces, Engine::kBlocks),
                         EngineName);

}  // namespace
}  // namespace orvex::test
