// The process-wide download rate cap: one token bucket that every connection of every transfer draws
// from, and the receive buffers of the engine's sockets kept small while a cap is set, so that the
// kernel cannot take a burst on the cap's behalf. Without a cap nothing here costs more than one
// relaxed atomic load per read, and no socket option is touched.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "down/include/nn_rate.h"  // SetRateLimit, RateLimit, ParseRate

namespace orvex {

// The transfers' stop and yield flags (the same alias as the socket layer's).
using StopFlag = std::atomic<std::int32_t>;

// Pays for `bytes` just read from a socket: returns at once without a cap, else once the bucket has
// credited them. A raised stop or yield flag ends the wait (false); whoever raises one calls
// RateWake. The bytes stay charged either way: they were received.
bool RateTake(std::size_t bytes, const StopFlag* stop = nullptr, const StopFlag* yield = nullptr);
// Charges bytes that must not wait (answer headers, a report's answer): later reads pay for them.
void RateCharge(std::size_t bytes);
// The most one read should take under the cap (about 20 ms of it, at least 1 KiB), so that a socket
// that holds much is not emptied in one burst; `wanted` without a cap.
std::size_t RateReadSize(std::size_t wanted);
// Wakes every reader waiting for tokens so that it looks at its flags again.
void RateWake();

// The engine's sockets register when made (before connect) and leave before they are closed (or
// handed elsewhere). While a cap is set each gets SO_RCVBUF sized to the cap, the number of open
// sockets and its round trip; without one a socket is left exactly as the system made it.
void RateSocketOpened(int fd);
void RateSocketClosed(int fd);

// CURLOPT_BUFFERSIZE for a handle set up now: a smaller buffer under a low cap, so that one write
// callback is not a burst of many times the cap's share; 0 means libcurl's default.
long RateCurlBufferSize();

// For tests: called for each socket as it registers, after any sizing, before it connects.
void SetRateSocketObserver(std::function<void(int fd)> observer);
// For tests: how often a reader waited for tokens, how many times a socket's buffer was set, and the
// bytes charged while a cap was set.
struct RateCounters {
    std::uint64_t waits = 0;
    std::uint64_t buffersSet = 0;
    std::uint64_t bytes = 0;
};
RateCounters RateCountersNow();

// The bucket's arithmetic on explicit times. Tokens refill continuously at the rate up to a small
// capacity; a take may drive the balance below zero, and the bytes are paid once the bucket has
// credited that debt. Each take gets the credit level at which it is paid, so waiters are served in
// the order they took, and a change of the rate moves every waiter's time at once.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    // Starts empty at `rate` bytes per second (at least 1).
    void Start(std::int64_t rate, Clock::time_point now);
    // Changes the rate from `now` on; what is owed stays, up to half a second of the new rate.
    void SetRate(std::int64_t rate, Clock::time_point now);
    // Takes `bytes`; the credit level at which they are paid.
    double Take(std::size_t bytes, Clock::time_point now);
    bool Paid(double level, Clock::time_point now);
    // When, at the present rate, the credit reaches `level`.
    Clock::time_point PaidAt(double level, Clock::time_point now);
    // The balance at `now` (negative while bytes are owed).
    double Balance(Clock::time_point now);
    double Capacity() const { return capacity_; }

private:
    void Refill(Clock::time_point now);

    double rate_ = 1;
    double capacity_ = 0;
    double balance_ = 0;
    double credited_ = 0;  // every token ever added
    Clock::time_point last_{};
};

}  // namespace orvex
