// The process-wide rate cap on its own: RATE as the command lines read it, the token bucket's
// arithmetic on made-up times, a wait that a stop, a yield or a change of the cap ends at once, and
// the receive buffers of sockets with and without a cap.
#include "down/rate_limit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RateText {
    const char* text;
    bool ok;
    std::int64_t value;
};

TEST(ParseRate, ReadsCurlsForms) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const RateText cases[] = {
        {"12345", true, 12345},
        {"0", true, 0},
        {"007", true, 7},
        {"500K", true, 500 * 1024},
        {"500k", true, 500 * 1024},
        {"2M", true, 2 * 1024 * 1024},
        {"2m", true, 2 * 1024 * 1024},
        {"1G", true, 1024 * 1024 * 1024},
        {"1g", true, 1024 * 1024 * 1024},
        {"9223372036854775807", true, kMax},
        {"8589934591G", true, kMax - ((std::int64_t{1} << 30) - 1)},
        {"", false, 0},
        {"K", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"1.5M", false, 0},
        {"2MB", false, 0},
        {"2T", false, 0},
        {"2KK", false, 0},
        {"0x10", false, 0},
        {"9223372036854775808", false, 0},
        {"8589934592G", false, 0},
    };
    for (const RateText& c : cases) {
        std::int64_t value = -7;
        EXPECT_EQ(ParseRate(c.text, &value), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(value, c.ok ? c.value : -7) << "'" << c.text << "': a refused text leaves the value";
    }
    EXPECT_FALSE(ParseRate("1M", nullptr));
}

const Clock::time_point t0 = Clock::time_point{} + 1h;

// The bucket rounds a time up to the clock's tick.
void ExpectTime(Clock::time_point got, Clock::time_point want) {
    EXPECT_LE(std::chrono::abs(got - want), 1us) << std::chrono::duration<double>(got - want).count();
}

TEST(TokenBucket, StartsEmptyAndRefillsContinuously) {
    TokenBucket b;
    b.Start(1000, t0);
    const double level = b.Take(500, t0);
    EXPECT_FALSE(b.Paid(level, t0));
    ExpectTime(b.PaidAt(level, t0), t0 + 500ms);
    // Not in one-second steps: a quarter of a second brings a quarter of the rate.
    EXPECT_NEAR(b.Balance(t0 + 250ms), -250, 1e-6);
    EXPECT_FALSE(b.Paid(level, t0 + 499ms));
    EXPECT_TRUE(b.Paid(level, t0 + 500ms));
}

TEST(TokenBucket, AnIdleBucketHoldsOnlyASmallBurst) {
    TokenBucket b;
    b.Start(1'000'000, t0);
    EXPECT_DOUBLE_EQ(b.Capacity(), 20'000);  // 20 ms of the rate
    EXPECT_DOUBLE_EQ(b.Balance(t0 + 10s), 20'000);
    EXPECT_TRUE(b.Paid(b.Take(20'000, t0 + 10s), t0 + 10s));
    const double next = b.Take(1000, t0 + 10s);
    ExpectTime(b.PaidAt(next, t0 + 10s), t0 + 10s + 1ms);

    // Below 16 KiB a second the burst is at most a second's worth.
    TokenBucket slow;
    slow.Start(100, t0);
    EXPECT_DOUBLE_EQ(slow.Balance(t0 + 1h), 100);
}

TEST(TokenBucket, TakersArePaidInTheirOrder) {
    TokenBucket b;
    b.Start(1000, t0);
    const double first = b.Take(1000, t0);
    const double second = b.Take(1000, t0 + 100ms);
    ExpectTime(b.PaidAt(first, t0 + 100ms), t0 + 1s);
    ExpectTime(b.PaidAt(second, t0 + 100ms), t0 + 2s);
    EXPECT_TRUE(b.Paid(first, t0 + 1s));
    EXPECT_FALSE(b.Paid(second, t0 + 1s));
}

TEST(TokenBucket, AChangeOfRateMovesEveryWaiterAtOnce) {
    TokenBucket b;
    b.Start(1000, t0);
    const double level = b.Take(2000, t0);
    ExpectTime(b.PaidAt(level, t0), t0 + 2s);
    b.SetRate(4000, t0 + 1s);  // 1000 paid, 1000 owed at four times the pace
    ExpectTime(b.PaidAt(level, t0 + 1s), t0 + 1250ms);
    b.SetRate(1000, t0 + 1125ms);  // 500 owed at the first pace again
    ExpectTime(b.PaidAt(level, t0 + 1125ms), t0 + 1625ms);
}

TEST(TokenBucket, ACapLoweredFarOwesAtMostHalfASecond) {
    TokenBucket b;
    b.Start(100'000'000, t0);
    const double first = b.Take(1'000'000, t0);
    const double second = b.Take(1'000'000, t0);
    b.SetRate(1000, t0);  // 2 MB would take more than half an hour at the new rate
    EXPECT_TRUE(b.Paid(first, t0)) << "the oldest debt is let go";
    ExpectTime(b.PaidAt(second, t0), t0 + 500ms);
}

// Every test leaves the process without a cap, as it found it.
class RateCap : public ::testing::Test {
protected:
    void SetUp() override { SetRateLimit(0); }
    void TearDown() override { SetRateLimit(0); }
};

TEST_F(RateCap, WithoutACapNothingWaits) {
    const RateCounters before = RateCountersNow();
    const auto start = Clock::now();
    EXPECT_TRUE(RateTake(std::size_t{1} << 30));
    RateCharge(std::size_t{1} << 30);
    EXPECT_LT(Clock::now() - start, 100ms);
    EXPECT_EQ(RateReadSize(200'000), 200'000u);
    EXPECT_EQ(RateCurlBufferSize(), 0);
    const RateCounters after = RateCountersNow();
    EXPECT_EQ(after.waits, before.waits);
    EXPECT_EQ(after.bytes, before.bytes);
}

TEST_F(RateCap, NegativeCapsAreIgnored) {
    SetRateLimit(5000);
    SetRateLimit(-1);
    EXPECT_EQ(RateLimit(), 5000);
}

TEST_F(RateCap, ReadsAndCurlBuffersShrinkUnderALowCap) {
    SetRateLimit(256 * 1024);
    EXPECT_EQ(RateReadSize(200'000), 256u * 1024 / 50);
    EXPECT_EQ(RateCurlBufferSize(), 256 * 1024 / 50);
    SetRateLimit(1000);
    EXPECT_EQ(RateReadSize(200'000), 1024u);
    EXPECT_EQ(RateCurlBufferSize(), 1024);
    SetRateLimit(100 * 1024 * 1024);
    EXPECT_EQ(RateCurlBufferSize(), 0) << "a high cap keeps libcurl's own buffer";
}

// A reader owing far more than the cap gives in the test's time; what ends its wait.
enum class Release { kStop, kYield, kRaise, kLift };
struct ReleaseCase {
    const char* label;
    Release how;
    bool result;
};

class RateWaitEnds : public RateCap, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(RateWaitEnds, AtOnce) {
    SetRateLimit(1000);
    StopFlag stop{0};
    StopFlag yield{0};
    auto taken = std::async(std::launch::async, [&] { return RateTake(64'000, &stop, &yield); });
    ASSERT_EQ(taken.wait_for(200ms), std::future_status::timeout) << "64 s of the cap cannot be paid yet";
    const auto released = Clock::now();
    switch (GetParam().how) {
        case Release::kStop:
            stop = 1;
            RateWake();
            break;
        case Release::kYield:
            yield = 1;
            RateWake();
            break;
        case Release::kRaise:
            SetRateLimit(64 * 1024 * 1024);
            break;
        case Release::kLift:
            SetRateLimit(0);
            break;
    }
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - released, 500ms);
    EXPECT_EQ(taken.get(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Each, RateWaitEnds,
                         ::testing::Values(ReleaseCase{"Stop", Release::kStop, false},
                                           ReleaseCase{"Yield", Release::kYield, false},
                                           ReleaseCase{"CapRaised", Release::kRaise, true},
                                           ReleaseCase{"CapLifted", Release::kLift, true}),
                         [](const auto& info) { return std::string(info.param.label); });

int ReceiveBuffer(int fd) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length) == 0 ? value : -1;
}

// A TCP socket known to the cap for the scope's length.
class TrackedSocket {
public:
    TrackedSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) { RateSocketOpened(fd_); }
    ~TrackedSocket() {
        RateSocketClosed(fd_);
        ::close(fd_);
    }
    TrackedSocket(const TrackedSocket&) = delete;
    TrackedSocket& operator=(const TrackedSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

int SystemDefaultBuffer() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int value = ReceiveBuffer(fd);
    ::close(fd);
    return value;
}

TEST_F(RateCap, WithoutACapASocketKeepsTheSystemsBuffer) {
    const RateCounters before = RateCountersNow();
    TrackedSocket s;
    EXPECT_EQ(ReceiveBuffer(s.fd()), SystemDefaultBuffer());
    EXPECT_EQ(RateCountersNow().buffersSet, before.buffersSet);
}

TEST_F(RateCap, CappedSocketsShareTheCapsWindowAndFollowItsChanges) {
    // The kernel reports twice what was set. A share is 50 ms of the cap over the open sockets.
    SetRateLimit(2 * 1024 * 1024);
    auto a = std::make_unique<TrackedSocket>();
    EXPECT_EQ(ReceiveBuffer(a->fd()), 2 * (2 * 1024 * 1024 / 20));
    TrackedSocket b;
    EXPECT_EQ(ReceiveBuffer(a->fd()), 2 * (2 * 1024 * 1024 / 40)) << "two sockets share the window";
    EXPECT_EQ(ReceiveBuffer(b.fd()), 2 * (2 * 1024 * 1024 / 40));
    a.reset();
    EXPECT_EQ(ReceiveBuffer(b.fd()), 2 * (2 * 1024 * 1024 / 20)) << "the one left takes the whole window";

    SetRateLimit(10 * 1024);
    EXPECT_EQ(ReceiveBuffer(b.fd()), 2 * 4096) << "a low cap stops at the floor";

    SetRateLimit(0);
    EXPECT_GT(ReceiveBuffer(b.fd()), SystemDefaultBuffer()) << "a lifted cap gives the room back";
}

}  // namespace
}  // namespace orvex
