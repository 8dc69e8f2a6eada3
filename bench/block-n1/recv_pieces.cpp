// Receives the same bytes over a loopback TCP connection twice: through the engine's RecvWithTime
// (a select and a recv of at most 256 bytes per piece, as block connections read) and through
// plain recv calls of up to one chunk, and prints the time and CPU time of each.
//
//   bench_recv_pieces [MiB]   (default 1024)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "down/net.h"

namespace {

constexpr int kChunk = 204800;

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A connected pair of loopback TCP sockets.
bool Pair(int* sender, int* receiver) {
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
        int want = static_cast<int>(std::min<long long>(kChunk, total - got));
        int n = read(rx, buf.data(), want);
        if (n <= 0) {
            break;
        }
        got += n;
    }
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

}  // namespace

int main(int argc, char** argv) {
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const long long total = mib << 20;
    orvex::StopFlag stop{0};
    orvex::StopFlag yield{0};
    Result pieces = Run(total, [&](int fd, char* buf, int want) {
        return orvex::RecvWithTime(fd, buf, want, 0, 8, &stop, &yield);
    });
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
        std::printf("%-28s %8.2f s %8.1f MiB/s %8.2f CPU s (both threads)\n", name, r.seconds,
                    static_cast<double>(mib) / r.seconds, r.cpu);
    };
    std::printf("%lld MiB over loopback TCP, read in chunks of %d bytes\n", mib, kChunk);
    show("RecvWithTime (256-byte)", pieces);
    show("recv (up to 204800)", plain);
    std::printf("cost of the 256-byte pieces: %.2fx the time, %.2fx the CPU\n",
                pieces.seconds / plain.seconds, pieces.cpu / plain.cpu);
    return 0;
}
