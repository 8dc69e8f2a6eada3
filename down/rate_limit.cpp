#include "down/rate_limit.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace orvex {
namespace {

using Clock = TokenBucket::Clock;

// After a pause the bucket holds at most this share of a second's tokens (and at least one libcurl
// write's worth, unless the cap is lower than that): enough to absorb a late wake-up, too little to
// show as a burst.
constexpr double kBurstSeconds = 0.02;
constexpr double kMinBurstBytes = 16 * 1024;
// One read under a cap takes about this much of a second's tokens.
constexpr std::int64_t kReadsPerSecond = 50;
constexpr std::size_t kMinRead = 1024;
constexpr long kCurlDefaultBuffer = 16 * 1024;
constexpr long kCurlMinBuffer = 1024;
// The receive window each capped connection gets: its share of the cap for this long, or for two
// round trips when those are longer (the cap must still be reachable over a long path). Below the
// floor TCP degrades to a segment or two per round trip.
constexpr double kWindowSeconds = 0.05;
constexpr std::int64_t kMinBuffer = 4096;
// After a change of the rate, what readers owe is paid within this long.
constexpr double kMostOwedSeconds = 0.5;
// Times in seconds times rates rarely come out exact: a debt this small is paid.
constexpr double kEpsilonBytes = 1e-6;

struct TrackedSocket {
    int fd = -1;
    bool sized = false;  // its buffer was set (and so no longer follows the kernel's tuning)
};

struct Limiter {
    std::atomic<std::int64_t> limit{0};
    std::mutex mutex;  // the bucket and the generation
    std::condition_variable wake;
    TokenBucket bucket;
    std::uint64_t generation = 0;  // a lifted cap lets every earlier taker go
    std::atomic<std::uint64_t> waits{0};
    std::atomic<std::uint64_t> bytes{0};  // charged under a cap

    std::mutex socketMutex;  // the sockets and the observer
    std::vector<TrackedSocket> sockets;
    std::function<void(int)> observer;
    std::atomic<std::uint64_t> buffersSet{0};
};

Limiter& L() {
    static Limiter limiter;
    return limiter;
}

bool Raised(const StopFlag* flag) {
    return flag != nullptr && flag->load(std::memory_order_relaxed) != 0;
}

// The largest SO_RCVBUF an unprivileged process may set: a wanted size at or above it is better
// served by the kernel's own tuning, which is not bounded by it.
std::int64_t ReceiveBufferMax() {
    static const std::int64_t max = [] {
        std::int64_t value = 212992;  // the kernel's usual default
        if (std::FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "re")) {
            long long read = 0;
            if (std::fscanf(f, "%lld", &read) == 1 && read > 0) {
                value = read;
            }
            std::fclose(f);
        }
        return value;
    }();
    return max;
}

double RoundTripSeconds(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info) {
        return 0;
    }
    return static_cast<double>(info.tcpi_rtt) / 1e6;
}

void SetBuffer(TrackedSocket& s, int bytes) {
    if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0) {
        L().buffersSet.fetch_add(1, std::memory_order_relaxed);
    }
}

// Sizes one socket for the cap shared by `count` sockets; with no cap, gives a socket that was sized
// the most room a buffer that is no longer tuned may have.
void SizeSocket(TrackedSocket& s, std::int64_t cap, std::size_t count) {
    const std::int64_t max = ReceiveBufferMax();
    if (cap <= 0) {
        if (s.sized) {
            SetBuffer(s, INT_MAX / 2);  // the kernel clamps it to its maximum
            s.sized = false;
        }
        return;
    }
    const double window = std::max(kWindowSeconds, 2 * RoundTripSeconds(s.fd));
    const double share =
        static_cast<double>(cap) * window / static_cast<double>(std::max<std::size_t>(count, 1));
    const auto wanted = std::max<std::int64_t>(static_cast<std::int64_t>(share), kMinBuffer);
    if (wanted >= max) {
        if (s.sized) {
            SetBuffer(s, INT_MAX / 2);
            s.sized = false;
        }
        return;  // an untouched socket keeps the kernel's tuning, which may grow past the maximum
    }
    SetBuffer(s, static_cast<int>(wanted));
    s.sized = true;
}

// Under the socket lock.
void SizeAll(Limiter& l) {
    const std::int64_t cap = l.limit.load(std::memory_order_relaxed);
    for (TrackedSocket& s : l.sockets) {
        SizeSocket(s, cap, l.sockets.size());
    }
}

}  // namespace

void TokenBucket::Start(std::int64_t rate, Clock::time_point now) {
    balance_ = 0;
    credited_ = 0;
    last_ = now;
    SetRate(rate, now);
}

void TokenBucket::SetRate(std::int64_t rate, Clock::time_point now) {
    Refill(now);
    rate_ = static_cast<double>(std::max<std::int64_t>(rate, 1));
    capacity_ = std::max(rate_ * kBurstSeconds, std::min(rate_, kMinBurstBytes));
    balance_ = std::min(balance_, capacity_);
    // Reads taken at a high rate could owe minutes at a much lower one: a change applies at once, so
    // what is owed beyond a short while of the new rate is let go (the oldest debts first).
    const double most = rate_ * kMostOwedSeconds;
    if (balance_ < -most) {
        credited_ += -most - balance_;
        balance_ = -most;
    }
}

void TokenBucket::Refill(Clock::time_point now) {
    if (now <= last_) {
        return;
    }
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    const double added = std::min(rate_ * seconds, std::max(capacity_ - balance_, 0.0));
    balance_ += added;
    credited_ += added;
}

double TokenBucket::Take(std::size_t bytes, Clock::time_point now) {
    Refill(now);
    balance_ -= static_cast<double>(bytes);
    // While anything is owed the balance is below the capacity, so every token credited from here
    // on goes to the debts, oldest first.
    return credited_ + std::max(-balance_, 0.0);
}

bool TokenBucket::Paid(double level, Clock::time_point now) {
    Refill(now);
    return level - credited_ <= kEpsilonBytes;
}

Clock::time_point TokenBucket::PaidAt(double level, Clock::time_point now) {
    Refill(now);
    const double missing = level - credited_;
    if (missing <= kEpsilonBytes) {
        return now;
    }
    const std::chrono::duration<double> wait(missing / rate_);
    return now + std::chrono::ceil<Clock::duration>(wait);
}

double TokenBucket::Balance(Clock::time_point now) {
    Refill(now);
    return balance_;
}

void SetRateLimit(std::int64_t bytesPerSecond) {
    if (bytesPerSecond < 0) {
        return;
    }
    Limiter& l = L();
    {
        std::lock_guard lock(l.mutex);
        const std::int64_t old = l.limit.exchange(bytesPerSecond);
        const auto now = Clock::now();
        if (bytesPerSecond == 0) {
            if (old != 0) {
                ++l.generation;
            }
        } else if (old == 0) {
            l.bucket.Start(bytesPerSecond, now);
        } else {
            l.bucket.SetRate(bytesPerSecond, now);
        }
    }
    l.wake.notify_all();
    std::lock_guard lock(l.socketMutex);
    SizeAll(l);
}

std::int64_t RateLimit() {
    return L().limit.load(std::memory_order_relaxed);
}

bool RateTake(std::size_t bytes, const StopFlag* stop, const StopFlag* yield) {
    Limiter& l = L();
    if (l.limit.load(std::memory_order_relaxed) == 0) {
        return true;
    }
    std::unique_lock lock(l.mutex);
    if (l.limit.load(std::memory_order_relaxed) == 0) {
        return true;
    }
    const std::uint64_t generation = l.generation;
    const double level = l.bucket.Take(bytes, Clock::now());
    l.bytes.fetch_add(bytes, std::memory_order_relaxed);
    for (;;) {
        if (l.generation != generation) {
            return true;  // the cap was lifted
        }
        if (Raised(stop) || Raised(yield)) {
            return false;
        }
        const auto now = Clock::now();
        if (l.bucket.Paid(level, now)) {
            return true;
        }
        l.waits.fetch_add(1, std::memory_order_relaxed);
        // Woken early by a change of the cap (the time moves) or by a raised flag.
        l.wake.wait_until(lock, l.bucket.PaidAt(level, now));
    }
}

void RateCharge(std::size_t bytes) {
    Limiter& l = L();
    if (l.limit.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::lock_guard lock(l.mutex);
    if (l.limit.load(std::memory_order_relaxed) != 0) {
        l.bucket.Take(bytes, Clock::now());
        l.bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

std::size_t RateReadSize(std::size_t wanted) {
    const std::int64_t cap = L().limit.load(std::memory_order_relaxed);
    if (cap == 0) {
        return wanted;
    }
    const auto most = std::max(static_cast<std::size_t>(cap / kReadsPerSecond), kMinRead);
    return std::min(wanted, most);
}

void RateWake() {
    Limiter& l = L();
    if (l.limit.load(std::memory_order_relaxed) == 0) {
        return;  // nobody waits without a cap
    }
    {
        // Taken so that a waiter between its flag check and its wait cannot miss this.
        std::lock_guard lock(l.mutex);
    }
    l.wake.notify_all();
}

void RateSocketOpened(int fd) {
    if (fd < 0) {
        return;
    }
    Limiter& l = L();
    std::lock_guard lock(l.socketMutex);
    l.sockets.push_back(TrackedSocket{fd, false});
    if (l.limit.load(std::memory_order_relaxed) != 0) {
        SizeAll(l);
    }
    if (l.observer) {
        l.observer(fd);
    }
}

void RateSocketClosed(int fd) {
    if (fd < 0) {
        return;
    }
    Limiter& l = L();
    std::lock_guard lock(l.socketMutex);
    const auto at =
        std::find_if(l.sockets.begin(), l.sockets.end(), [fd](const TrackedSocket& s) { return s.fd == fd; });
    if (at == l.sockets.end()) {
        return;
    }
    l.sockets.erase(at);
    if (l.limit.load(std::memory_order_relaxed) != 0) {
        SizeAll(l);  // the others' shares grow
    }
}

long RateCurlBufferSize() {
    const std::int64_t cap = RateLimit();
    if (cap == 0 || cap / kReadsPerSecond >= kCurlDefaultBuffer) {
        return 0;
    }
    return std::max(static_cast<long>(cap / kReadsPerSecond), kCurlMinBuffer);
}

void SetRateSocketObserver(std::function<void(int fd)> observer) {
    Limiter& l = L();
    std::lock_guard lock(l.socketMutex);
    l.observer = std::move(observer);
}

RateCounters RateCountersNow() {
    const Limiter& l = L();
    return RateCounters{l.waits.load(std::memory_order_relaxed), l.buffersSet.load(std::memory_order_relaxed),
                        l.bytes.load(std::memory_order_relaxed)};
}

}  // namespace orvex
