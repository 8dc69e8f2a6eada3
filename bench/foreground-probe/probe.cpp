// The foreground work a user does while an install runs, in three small timed tasks:
//   compute  sorting 2^20 pseudo-random 32-bit numbers (the same ones each time) on one thread;
//   read     256 reads of 4 KiB at random offsets of FILE, past the page cache (O_DIRECT, or the
//            file's cached pages dropped first where the file system has no O_DIRECT);
//   write    16 writes of 4 KiB to FILE.w, each followed by fdatasync.
//
//   foreground_probe FILE ROUNDS    ROUNDS rounds of the three tasks, then exits
//   foreground_probe FILE 0         rounds until SIGTERM or SIGINT (after the task under way)
//
// One line per task to standard output: "kind started ended seconds", the first two wall-clock
// seconds since the epoch (to compare with a run's start and end taken by `date +%s.%N`), the last
// measured on the monotonic clock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = 4096;
constexpr int kReads = 256;
constexpr int kWrites = 16;
constexpr std::size_t kSortCount = std::size_t{1} << 20;

std::atomic<bool> g_stop{false};

void OnStop(int) {
    g_stop = true;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

std::uint64_t Next(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <typename Task>
bool Timed(const char* kind, Task task) {
    const double started = WallNow();
    const auto begin = std::chrono::steady_clock::now();
    const bool ok = task();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%s %.6f %.6f %.6f\n", kind, started, WallNow(), seconds);
    std::fflush(stdout);
    return ok;
}

bool Compute() {
    std::vector<std::uint32_t> values(kSortCount);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& v : values) {
        v = static_cast<std::uint32_t>(Next(state));
    }
    std::sort(values.begin(), values.end());
    // Keeps the sort from being optimised away.
    return values[kSortCount / 2] != 0 || values.front() == 0;
}

class Reader {
public:
    explicit Reader(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC)),
          cached_(fd_.get() < 0 ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1),
          buffer_(std::aligned_alloc(kBlock, kBlock)) {
        struct stat st {};
        if (::fstat(Get(), &st) == 0) {
            blocks_ = static_cast<std::uint64_t>(st.st_size) / kBlock;
        }
    }
    bool Usable() const { return Get() >= 0 && buffer_ != nullptr && blocks_ > 0; }
    bool Direct() const { return fd_.get() >= 0; }

    bool Run() {
        if (!Direct()) {
            ::posix_fadvise(Get(), 0, 0, POSIX_FADV_DONTNEED);
        }
        for (int i = 0; i < kReads; ++i) {
            const auto offset = static_cast<off_t>(Next(state_) % blocks_ * kBlock);
            if (::pread(Get(), buffer_.get(), kBlock, offset) != static_cast<ssize_t>(kBlock)) {
                return false;
            }
        }
        return true;
    }

private:
    int Get() const { return fd_.get() >= 0 ? fd_.get() : cached_.get(); }

    Fd fd_;
    Fd cached_;
    std::unique_ptr<void, FreeDeleter> buffer_;
    std::uint64_t blocks_ = 0;
    std::uint64_t state_ = 0x2545F4914F6CDD1Dull;
};

bool Write(int fd) {
    char block[kBlock];
    std::memset(block, 'w', sizeof block);
    for (int i = 0; i < kWrites; ++i) {
        if (::pwrite(fd, block, sizeof block, static_cast<off_t>(i * kBlock)) !=
                static_cast<ssize_t>(kBlock) ||
            ::fdatasync(fd) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: foreground_probe FILE ROUNDS (0: until SIGTERM)\n", stderr);
        return 2;
    }
    const std::string path = argv[1];
    const long rounds = std::strtol(argv[2], nullptr, 10);
    struct sigaction action {};
    action.sa_handler = &OnStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Reader reader(path);
    if (!reader.Usable()) {
        std::fprintf(stderr, "foreground_probe: cannot read %s\n", path.c_str());
        return 1;
    }
    if (!reader.Direct()) {
        std::fputs("foreground_probe: no O_DIRECT here, dropping the file's cached pages instead\n", stderr);
    }
    const std::string scratch = path + ".w";
    const Fd writeFd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (writeFd.get() < 0) {
        std::fprintf(stderr, "foreground_probe: cannot write %s\n", scratch.c_str());
        return 1;
    }
    for (long round = 0; (rounds == 0 || round < rounds) && !g_stop; ++round) {
        const bool ok = Timed("compute", Compute) && !g_stop && Timed("read", [&] { return reader.Run(); }) &&
                        !g_stop && Timed("write", [&] { return Write(writeFd.get()); });
        if (!ok && !g_stop) {
            std::fputs("foreground_probe: a task failed\n", stderr);
            return 1;
        }
    }
    ::unlink(scratch.c_str());
    return 0;
}
