// What runs in one slot of a block task: the HTTP block connection that fetches the rest of its
// block, and the idle stand-in for a slot whose block needs no transfer.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <cstdint>

#include "down/block_conn.h"
#include "down/engine.h"

namespace orvex {

// Fetches the rest of the block [start + done, start + length) over HTTP with one ranged request,
// writing each received chunk at its place in the target and saving the block's record after it.
// Returns the block's status: 0 when the block is complete, -1 otherwise (connect, response or
// write failure, time-out, stop, or the yield flag raised by the supervisor).
int HttpBlockThread(BlockConn& conn);

// Occupies the slot of a block without a running transfer until the task's end event; returns 0.
int IdleSlotThread(ManualResetEvent& endEvent);

// Sleeps the connection's retry delay. A stop or a yield cuts it short: the thread then gives up at
// its next step anyway, so nobody waits out the delay.
void SleepRetryDelay(const BlockConn& conn);

// The speed figure a running block shows the supervisor, in bytes per ms: what the connection
// received over the last one to two seconds, or since it began when it is younger. One receive
// says little on its own: a throttling server sends in bursts of a second's worth, which a reader
// finds waiting in the socket and takes at once. A young connection is thus rated high rather than
// low, so that a block that has just started is not moved before it could show its pace.
class BlockRate {
public:
    BlockRate(std::uint32_t tick, std::int64_t done) : older_{tick, done}, newer_{tick, done} {}
    // Records the connection's count at `tick` and gives the rate over the current window.
    double Update(std::uint32_t tick, std::int64_t done);

private:
    struct Mark {
        std::uint32_t tick;
        std::int64_t done;
    };
    Mark older_;
    Mark newer_;
};

// Writes all of `bytes` at `offset` of the target; false on a short or failed write.
bool WriteBlockBytes(int fd, const char* bytes, std::size_t count, std::int64_t offset);

}  // namespace orvex
