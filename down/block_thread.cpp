#include "down/block_thread.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "down/http.h"
#include "down/progress_log.h"
#include "platform/clock.h"
#include "platform/fd_io.h"

namespace orvex {
namespace {

constexpr int kBlockRecvSeconds = 8;
// A block's speed figure covers one to two windows of its recent past.
constexpr std::uint32_t kRateWindowMs = 1000;

bool Raised(const StopFlag* flag) {
    return flag != nullptr && flag->load(std::memory_order_relaxed) != 0;
}

void AddToProgress(int bytes, void* data) {
    static_cast<SharedProgress*>(data)->Add(bytes);
}

}  // namespace

void SleepRetryDelay(const BlockConn& conn) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(conn.retryDelayMs);
    while (Clock::now() < until && !Raised(conn.stopFlag) && !Raised(conn.yieldFlag)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
    }
}

double BlockRate::Update(std::uint32_t tick, std::int64_t done) {
    if (tick - newer_.tick >= kRateWindowMs) {
        older_ = newer_;
        newer_ = {tick, done};
    }
    const std::uint32_t elapsed = std::max<std::uint32_t>(tick - older_.tick, 1);
    return static_cast<double>(done - older_.done) / static_cast<double>(elapsed);
}

bool WriteBlockBytes(int fd, const char* bytes, std::size_t count, std::int64_t offset) {
    return PWriteFully(fd, bytes, count, static_cast<off_t>(offset));
}

int IdleSlotThread(ManualResetEvent& endEvent) {
    endEvent.Wait();
    return 0;
}

int HttpBlockThread(BlockConn& conn) {
    SleepRetryDelay(conn);
    if (conn.done >= conn.length) {
        conn.status = 0;
        return 0;
    }
    HttpSource where{conn.source.host, conn.source.port, conn.source.path};
    Socket sock;
    std::string firstBody;
    const std::int64_t from = conn.start + conn.done;
    const int opened = HttpOpenRange(where, from, conn.length - conn.done, conn.stopFlag, conn.yieldFlag,
                                     sock, firstBody, kBlockRecvSeconds);
    if (where.host != conn.source.host || where.port != conn.source.port || where.path != conn.source.path) {
        // A followed redirect moves the block for the rest of its life, its record included.
        BlockSource moved = conn.source;
        moved.host = where.host;
        moved.port = where.port;
        moved.path = where.path;
        ChangeBlockSource(conn, moved);
    }
    if (opened != 0) {
        if (opened == kOpenRangeIgnored) {
            conn.rangeIgnored = true;
        }
        return -1;
    }
    if (!firstBody.empty()) {
        EngineLog("head has data");
        if (!WriteBlockBytes(conn.outputFd, firstBody.data(), firstBody.size(), from)) {
            EngineLog("http write fail");
            return -1;
        }
        conn.done += static_cast<std::int64_t>(firstBody.size());
        // Recorded at once: the log must never trail what the target holds, or a later run would
        // take the target for another file.
        SaveBlockProgress(conn, firstBody.data(), firstBody.size());
    }

    // One chunk's buffer bounds what the connection holds; each receive fills as much of it as
    // the socket has, and the chunk goes to the target in one positioned write.
    std::vector<char> buffer(static_cast<std::size_t>(std::max(conn.chunkSize, 1)));
    BlockRate rate(GetTickCount32(), conn.done);
    while (!Raised(conn.stopFlag)) {
        const std::int64_t remaining = conn.length - conn.done;
        if (Raised(conn.yieldFlag) || remaining <= 0) {
            break;
        }
        const int want =
            static_cast<int>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
        const int n =
            RecvWithTime(sock.Get(), buffer.data(), want, 0, kBlockRecvSeconds, conn.stopFlag, conn.yieldFlag,
                         conn.progress != nullptr ? &AddToProgress : nullptr, conn.progress);
        conn.SetSpeed(rate.Update(GetTickCount32(), conn.done + n));
        if (n <= 0) {
            break;
        }
        if (!WriteBlockBytes(conn.outputFd, buffer.data(), static_cast<std::size_t>(n),
                             conn.start + conn.done)) {
            EngineLog("http write fail");
            break;
        }
        conn.done += n;
        SaveBlockProgress(conn, buffer.data(), static_cast<std::size_t>(n));
    }
    if (conn.done == conn.length) {
        conn.status = 0;
    }
    return conn.status;
}

}  // namespace orvex
