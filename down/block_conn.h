// The state one block task keeps per block and for the file as a whole. A block connection is also
// the unit of the progress log: what it holds is what a later run resumes from.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "down/net.h"

namespace orvex {

class ProgressLog;

// Largest texts a block carries; the progress log refuses longer ones.
inline constexpr std::size_t kMaxHostChars = 1023;
inline constexpr std::size_t kMaxPathChars = 1023;
inline constexpr std::size_t kMaxLoginChars = 259;
inline constexpr std::int32_t kBlockChunkSize = 204800;

// Scheme codes of a block's mirror.
inline constexpr std::int32_t kProtocolHttp = 1;
inline constexpr std::int32_t kProtocolFtp = 2;

// Byte counters the block threads feed and the progress reporter reads.
struct SharedProgress {
    std::mutex lock;
    std::int32_t running = 0;
    std::int32_t percent = 0;
    std::int64_t done = 0;
    std::int64_t resumed = 0;  // of done, the bytes on disk before this run: no part of its speed
    std::int64_t total = 0;
    std::int32_t taskId = 0;

    void Add(std::int64_t bytes) {
        std::lock_guard<std::mutex> guard(lock);
        done += bytes;
    }
};

// Where a block fetches from. Changed only while the block has no running thread, or by that
// thread itself on a redirect, and always under the engine's log-file lock, because a whole-log
// rewrite started by another block reads every block's source.
struct BlockSource {
    std::int32_t protocol = 0;
    std::string host;
    std::int32_t port = 0;
    std::string path;
    std::string user;
    std::string password;
    // A password written in the source URL is used but never saved in the progress log.
    bool passwordFromUrl = false;

    bool operator==(const BlockSource&) const = default;
};

// Two sources name the same mirror when they fetch the same thing the same way; a password taken
// from a URL is not kept in the log, so it is no part of the comparison.
inline bool SameMirror(const BlockSource& a, const BlockSource& b) {
    return a.protocol == b.protocol && a.host == b.host && a.port == b.port && a.path == b.path &&
           a.user == b.user;
}

// Hashes of bytes a block wrote to the target, kept in the progress log so that a later run can
// tell whether the target still holds them: the block's first bytes (up to a fixed amount, taken
// once it has that many) and the last bytes of the latest chunk it wrote. Lengths of 0: no sample.
struct BlockCheck {
    std::int64_t headLength = 0;
    std::uint64_t headHash = 0;
    std::int64_t tailEnd = 0;  // file position just past the tail sample
    std::int64_t tailLength = 0;
    std::uint64_t tailHash = 0;

    bool operator==(const BlockCheck&) const = default;
};

struct BlockConn {
    // -1 while the block is unfinished, 0 once every byte is on disk.
    std::atomic<std::int32_t> status{-1};
    const StopFlag* stopFlag = nullptr;
    const StopFlag* yieldFlag = nullptr;
    std::int32_t fileId = 0;
    std::int32_t connId = 0;
    // Position of this block's record in the progress log; 0 when it has none. Guarded by the
    // log-file lock.
    std::int32_t logOffset = 0;
    std::int64_t start = 0;
    std::int64_t length = 0;
    // Written by the block's thread; read by the supervisor and by log rewrites of other blocks.
    std::atomic<std::int64_t> done{0};
    BlockSource source;
    // Written by the block's thread, read by log rewrites; changed only under the log-file lock.
    BlockCheck check;
    // Position of this block's check slot in the progress log; 0 when it has none. Guarded by the
    // log-file lock.
    std::int32_t checkOffset = 0;
    std::int32_t chunkSize = kBlockChunkSize;
    SharedProgress* progress = nullptr;
    int outputFd = -1;
    ProgressLog* log = nullptr;
    std::int32_t retryDelayMs = 0;
    // Set by the block's thread when its mirror answered a ranged request with other bytes (it
    // ignores Range); the supervisor takes it back when it restarts the block.
    std::atomic<bool> rangeIgnored{false};
    std::uint32_t startTick = 0;
    std::int64_t doneAtStart = 0;

    // Bytes per millisecond; see SetSpeed/Speed.
    void SetSpeed(double bytesPerMs) {
        std::lock_guard<std::mutex> guard(speedLock_);
        speed_ = bytesPerMs;
    }
    double Speed() const {
        std::lock_guard<std::mutex> guard(speedLock_);
        return speed_;
    }

private:
    mutable std::mutex speedLock_;
    double speed_ = 0.0;
};

}  // namespace orvex
