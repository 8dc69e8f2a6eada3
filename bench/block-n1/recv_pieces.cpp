// What a block connection's receive path costs, measured over loopback TCP with the same bytes:
//   - the former path: a poll and a recv of at most 256 bytes per piece, one progress-lock pair
//     per piece (kept here only for the comparison);
//   - the engine's RecvWithTime as block connections call it now (reads of all the socket holds,
//     one progress add per read);
//   - plain blocking recv calls of up to one chunk, the floor.
// Then what rewriting a block's record in the progress log after every chunk costs.
//
//   bench_recv_pieces [MiB]   (default 1024)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "down/block_conn.h"
#include "down/engine.h"
#include "down/net.h"
#include "down/progress_log.h"

namespace {

constexpr int kChunk = orvex::kBlockChunkSize;

// User plus system time of the whole process, so the sender thread's work counts too, as the
// printed "both threads" says.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A connected pair of loopback TCP sockets.
bool Pair(int* sender, int* receiver) {
    // The address's port is zero, so the kernel picks a free one; getsockname writes it back into
    // addr for the connect below.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return false;
    }
    *sender = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(*sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return false;
    }
    *receiver = accept(listener, nullptr, nullptr);
    close(listener);
    return *receiver >= 0;
}

struct Result {
    double seconds;
    double cpu;
};

template <typename ReadFn>
Result Run(long long total, ReadFn read) {
    int tx = -1;
    int rx = -1;
    if (!Pair(&tx, &rx)) {
        std::perror("socket pair");
        std::exit(1);
    }
    // Sends 1 MiB at a time; closing tx when done gives the reader end-of-file, so a failed send
    // ends the read loop with 0 instead of leaving it blocked.
    std::thread sender([tx, total] {
        std::vector<char> buf(1 << 20, 'x');
        long long sent = 0;
        while (sent < total) {
            ssize_t n =
                send(tx, buf.data(), static_cast<size_t>(std::min<long long>(buf.size(), total - sent)), 0);
            if (n <= 0) {
                break;
            }
            sent += n;
        }
        close(tx);
    });
    std::vector<char> buf(kChunk);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    long long got = 0;
    while (got < total) {
        // Each read is capped at one chunk and at what is left, so no read asks past total.
        int want = static_cast<int>(std::min<long long>(kChunk, total - got));
        int n = read(rx, buf.data(), want);
        if (n <= 0) {
            break;
        }
        got += n;
    }
    // Timing stops before the join, once the reader has all the bytes; the CPU figure includes
    // whatever the sender used until then.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    sender.join();
    close(rx);
    if (got != total) {
        std::fprintf(stderr, "short transfer: %lld of %lld\n", got, total);
        std::exit(1);
    }
    return {seconds, cpu};
}

// The receive path block connections had before: wait for readability, then take at most 256
// bytes, and report each piece.
int RecvInPieces(int socket, char* buffer, int wanted, int seconds, const orvex::StopFlag* stop,
                 const orvex::StopFlag* yield, orvex::RecvProgress progress, void* data) {
    constexpr int kPiece = 256;
    // Readability is polled in 100 ms slices so that the stop and yield flags are seen between
    // slices.
    constexpr int kSliceMs = 100;
    auto raised = [&] { return stop->load() != 0 || yield->load() != 0; };
    int received = 0;
    while (!raised() && received < wanted) {
        // The deadline is renewed for every piece: `seconds` bounds each wait for data, not the
        // whole call.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int ready = 0;
        while (ready == 0 && !raised() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{socket, POLLIN, 0};
            ready = poll(&p, 1, kSliceMs);
            // An interrupted poll counts as "not ready yet" and is retried.
            if (ready < 0 && errno == EINTR) {
                ready = 0;
            }
        }
        // 0 here means the wait timed out or a flag was raised; what has arrived so far is
        // returned.
        if (ready <= 0) {
            break;
        }
        ssize_t n = recv(socket, buffer + received, static_cast<size_t>(std::min(wanted - received, kPiece)),
                         MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        received += static_cast<int>(n);
        // One progress call per piece of at most 256 bytes: at least 4,194,304 calls for the
        // default 1024 MiB.
        progress(static_cast<int>(n), data);
    }
    return received;
}

// data must point at a SharedProgress, as both read paths below pass.
void AddToProgress(int bytes, void* data) {
    static_cast<orvex::SharedProgress*>(data)->Add(bytes);
}

// Microseconds per record rewrite of a three-block log, as a block thread does after each chunk.
double RecordRewriteMicros(int rewrites) {
    // mkdtemp rewrites the XXXXXX in place, hence a writable array.
    char dir[] = "/tmp/recv-pieces-log.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    const std::string target = std::string(dir) + "/f.bin";
    orvex::BlockList blocks;
    for (int i = 0; i < 3; ++i) {
        auto b = std::make_unique<orvex::BlockConn>();
        b->source = {orvex::kProtocolHttp, "127.0.0.1", 8080, "/f.bin", "", "", false};
        // Three blocks of 357,913,941 bytes cover bytes 0 to 1,073,741,822, one byte short of 1
        // GiB.
        b->start = static_cast<std::int64_t>(i) * 357913941;
        b->length = 357913941;
        blocks.push_back(std::move(b));
    }
    double micros = 0;
    {
        std::unique_ptr<orvex::ProgressLog> log;
        if (!orvex::createlog(target, blocks, &log)) {
            std::fprintf(stderr, "createlog failed\n");
            std::exit(1);
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rewrites; ++i) {
            // Round robin over the three blocks, so each record is rewritten about 6,667 times out
            // of 20,000.
            orvex::BlockConn& b = *blocks[static_cast<std::size_t>(i % 3)];
            b.done += kChunk;
            if (!orvex::SaveBlockRecord(b)) {
                std::fprintf(stderr, "record rewrite failed\n");
                std::exit(1);
            }
        }
        // The inner scope ends the log before its .dat file is unlinked below.
        micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                 rewrites;
    }
    unlink((target + ".dat").c_str());
    rmdir(dir);
    return micros;
}

}  // namespace

int main(int argc, char** argv) {
    // Discards the engine's log lines so they do not mix with the printed figures.
    orvex::SetEngineLogSink([](std::string_view) {});  // the log's own lines are not figures
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    // Megabytes to bytes: the default 1024 gives 1,073,741,824.
    const long long total = mib << 20;
    // Both flags stay 0 for the whole run, so neither read path stops early.
    orvex::StopFlag stop{0};
    orvex::StopFlag yield{0};
    orvex::SharedProgress progress;
    // 8 is the per-wait timeout in seconds; all three runs move the same number of bytes through
    // fresh socket pairs.
    Result pieces = Run(total, [&](int fd, char* buf, int want) {
        return RecvInPieces(fd, buf, want, 8, &stop, &yield, &AddToProgress, &progress);
    });
    Result engine = Run(total, [&](int fd, char* buf, int want) {
        return orvex::RecvWithTime(fd, buf, want, 0, 8, &stop, &yield, &AddToProgress, &progress);
    });
    // The floor: blocking recv calls with no poll and no progress reports, repeated until the
    // chunk is full.
    Result plain = Run(total, [](int fd, char* buf, int want) {
        int got = 0;
        while (got < want) {
            ssize_t n = recv(fd, buf + got, static_cast<size_t>(want - got), 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<int>(n);
        }
        return got;
    });
    auto show = [&](const char* name, const Result& r) {
        std::printf("%-34s %8.2f s %8.1f MiB/s %8.2f CPU s (both threads)\n", name, r.seconds,
                    static_cast<double>(mib) / r.seconds, r.cpu);
    };
    std::printf("%lld MiB over loopback TCP, read in chunks of %d bytes\n", mib, kChunk);
    show("former path (poll + 256-byte recv)", pieces);
    show("RecvWithTime (reads what is there)", engine);
    show("plain recv (up to one chunk)", plain);
    // A ratio above 1 means the first path is the slower or the costlier one.
    std::printf("former path against RecvWithTime: %.2fx the time, %.2fx the CPU\n",
                pieces.seconds / engine.seconds, pieces.cpu / engine.cpu);
    std::printf("RecvWithTime against plain recv:  %.2fx the time, %.2fx the CPU\n",
                engine.seconds / plain.seconds, engine.cpu / plain.cpu);

    constexpr int kRewrites = 20000;
    const double perRecord = RecordRewriteMicros(kRewrites);
    // Chunks per GiB, 2^30 / kChunk; multiplying by micros per rewrite and dividing by 1000 gives
    // milliseconds per GiB.
    const double perGiB = static_cast<double>(1LL << 30) / kChunk;
    std::printf(
        "progress log record rewrite after each chunk: %.2f us each, %.0f per GiB = %.1f ms per GiB\n",
        perRecord, perGiB, perRecord * perGiB / 1000.0);
    return 0;
}
