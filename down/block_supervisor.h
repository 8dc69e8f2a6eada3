// The supervisor of a block task: one slot per block, each holding the block's current thread. It
// restarts blocks whose thread failed and, when a block finishes, moves a markedly slower block
// over to the finished block's mirror.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "down/block_conn.h"
#include "down/engine.h"

namespace orvex {

inline constexpr std::int32_t kHttpRetryDelayMs = 5000;
inline constexpr std::int32_t kFtpRetryDelayMs = 10000;
inline constexpr std::int32_t kMoveSettleMs = 5000;
// A block with this many bytes left or fewer is never moved.
inline constexpr std::int64_t kMinBytesToMove = 20480;
inline constexpr double kSlowFactor = 0.6;
// How long a block may go without a byte while it fails on every mirror it is tried on before the
// call gives the file up (result 0, the progress log kept for a later run).
inline constexpr std::int32_t kBlockGiveUpMs = 60000;

// The bound in force: kBlockGiveUpMs unless a test set another (0 restores it).
std::int32_t BlockGiveUpMs();
void SetBlockGiveUpMs(std::int32_t ms);

// Threads of the slots, and a wait for whichever ends first. Any number of slots (no platform
// limit on how many threads one wait covers).
class BlockSlots {
public:
    explicit BlockSlots(std::size_t count);
    ~BlockSlots();
    BlockSlots(const BlockSlots&) = delete;
    BlockSlots& operator=(const BlockSlots&) = delete;

    // Runs `body` as the slot's new thread; the slot's previous thread must have ended.
    void Start(std::size_t slot, std::function<int()> body);
    // Blocks until some slot's thread has ended and not been replaced yet.
    void WaitAny();
    // Blocks until the slot's thread has ended.
    void WaitFor(std::size_t slot);
    bool Ended(std::size_t slot);
    void JoinAll();

private:
    struct Slot {
        std::thread thread;
        bool ended = false;
        int exitCode = 0;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Slot> slots_;
};

// The block that the finished block `f` should take over, or -1. f's own speed figure becomes its
// average rate since the task started it ((done - done at start) / (now - start tick), bytes per
// ms); a candidate has more than 20480 bytes left and a speed figure below 0.6 of that average.
// One candidate is chosen at random.
int PickSlowBlock(BlockConn& f, const std::vector<BlockConn*>& conns, std::uint32_t now);

// Runs the blocks to the end: starts a thread per unfinished block (100 ms apart), restarts failed
// ones after their retry delay, moves slow blocks, and when every slot is idle or the stop flag is
// raised signals the task's end event and waits for every thread. A block whose attempt brought no
// byte is tried next on the following one of `mirrors` (the caller's sources); one that has gone
// BlockGiveUpMs() without a byte and failed on each of them ends the run unfinished.
void SuperviseBlocks(CDownBase& task, const std::vector<BlockConn*>& conns,
                     const std::vector<BlockSource>& mirrors = {});

}  // namespace orvex
