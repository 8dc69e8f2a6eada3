// FileHash of a cached file, side by side with the limit for this hash (the same kernel over the
// bytes already in memory), with reading the file by `cat > /dev/null`, and with `md5sum`.
//
//   filehash_bench [file] [runs]      file defaults to ./filehash-1GiB.bin, made when missing
//
// Each figure is the best of `runs` (default 5) wall-clock times. Goals: FileHash at most 1.10 times
// the in-memory kernel, and at least 3 times as fast as md5sum.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "workflow/file_hash.h"

extern char** environ;

namespace {

constexpr std::size_t kSize = 1ull << 30;

struct Figure {
    double wall = 1e30;  // best wall-clock seconds
    double cpu = 1e30;   // best CPU seconds (user + system, this process and its children)
};

double CpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

Figure BestOf(int runs, const std::function<void()>& body) {
    Figure best;
    for (int i = 0; i < runs; ++i) {
        const double cpuStart = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        body();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best.wall = std::min(best.wall, took.count());
        best.cpu = std::min(best.cpu, CpuSeconds() - cpuStart);
    }
    return best;
}

bool Shell(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool MakeFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == kSize) {
        return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t done = 0; done < kSize; done += block.size() * 8) {
        for (auto& word : block)
            word = gen();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "filehash-1GiB.bin";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!MakeFile(path)) {
        std::fprintf(stderr, "cannot make %s\n", path.c_str());
        return 1;
    }
    const std::string quoted = "'" + path + "'";
    Shell("cat " + quoted + " > /dev/null");  // into the page cache

    std::vector<unsigned char> bytes(kSize);
    {
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kSize));
    }
    std::uint32_t memoryHash = 0;
    std::uint32_t fileHash = 0;
    const Figure kernel = BestOf(runs, [&] { memoryHash = orvex::HashBytes(bytes.data(), bytes.size()); });
    bytes = {};
    const Figure file = BestOf(runs, [&] { fileHash = orvex::FileHash(path); });
    const Figure cat = BestOf(runs, [&] { Shell("cat " + quoted + " > /dev/null"); });
    const Figure md5 = BestOf(runs, [&] { Shell("md5sum " + quoted + " > /dev/null"); });
    if (memoryHash != fileHash) {
        std::fprintf(stderr, "hash mismatch: %08X in memory, %08X from the file\n", memoryHash, fileHash);
        return 1;
    }

    const double gib = static_cast<double>(kSize) / (1u << 30);
    std::printf("1 GiB cached file, best of %d runs (hash %08X)\n", runs, fileHash);
    std::printf("%-22s %9s %9s %9s\n", "", "wall s", "GiB/s", "CPU s");
    auto row = [&](const char* name, const Figure& f) {
        std::printf("%-22s %9.3f %9.2f %9.3f\n", name, f.wall, gib / f.wall, f.cpu);
    };
    row("kernel over memory", kernel);
    row("FileHash", file);
    row("cat > /dev/null", cat);
    row("md5sum", md5);
    std::printf("FileHash / kernel (wall)   %.3f  (goal <= 1.10)\n", file.wall / kernel.wall);
    std::printf("md5sum / FileHash (wall)   %.2f  (goal >= 3)\n", md5.wall / file.wall);
    return 0;
}
