// What the side-by-side benchmarks measure of one client: the client runs as a child process of its
// own, so its wall time, CPU seconds (user + system) and peak RSS (from wait4) are its alone, and
// the files every client fetches are made once, of incompressible bytes.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace orvex::bench {

struct Run {
    double seconds = 0;
    double cpu = 0;
    double rssMiB = 0;
    int status = -1;
};

// Runs body() in a child process whose standard output and error go to log, and measures it. While
// the child runs, watch(seconds since its start) is called about every 10 ms, so the caller can
// note when the child's output or a server's log changed; without a watcher the parent just waits.
template <typename Body>
Run MeasureWatching(const std::string& log, Body body, const std::function<void(double)>& watch) {
    Run r;
    std::fflush(nullptr);  // or the child would write the parent's pending output again
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen(log.c_str(), "w", stdout) == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        ::_exit(body());
    }
    int status = 0;
    rusage u{};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, watch ? WNOHANG : 0, &u);
        if (done == -1 && errno == EINTR) {
            continue;
        }
        if (done != 0) {
            break;
        }
        watch(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ::usleep(10000);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (watch) {
        watch(r.seconds);  // what the child left behind as it ended
    }
    r.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    r.rssMiB = static_cast<double>(u.ru_maxrss) / 1024.0;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

template <typename Body>
Run Measure(const std::string& log, Body body) {
    return MeasureWatching(log, body, {});
}

// Measures a program (args[0], looked up in PATH) run with args.
inline Run Exec(const std::string& log, std::vector<std::string> args) {
    return Measure(log, [&] {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        return 127;
    });
}

// A file of `bytes` pseudo-random bytes; another seed gives other bytes.
inline bool MakeFile(const std::string& path, std::size_t bytes, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t done = 0; done < bytes;) {
        for (auto& v : block) {  // xorshift64: incompressible enough, and fast
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        const std::size_t n = std::min(bytes - done, block.size() * sizeof(block[0]));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    return static_cast<bool>(out);
}

}  // namespace orvex::bench
