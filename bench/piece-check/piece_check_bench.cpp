// What a resume pays to check the pieces a record names: a 1 GiB temporary, every piece done with its
// checksum, read back and checked from the page cache and from the disk, beside a plain read of the
// same file (what cat manages) in both states.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "down/piece_record.h"

namespace {

using Clock = std::chrono::steady_clock;
// With 1 GiB in 4 MiB pieces, the record has 256 pieces.
constexpr std::int64_t kLength = std::int64_t{1} << 30;
constexpr std::int64_t kPiece = 4 << 20;

// Writes 1 GiB of xorshift words in 1 MiB blocks and syncs it, so its pages are clean and
// posix_fadvise DONTNEED can drop them later. A short write stops the loop and makes the result
// false.
bool MakeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    std::vector<std::uint64_t> block((1 << 20) / 8);
    std::uint64_t x = 88172645463325252ull;
    bool ok = true;
    for (std::int64_t at = 0; at < kLength && ok; at += 1 << 20) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        ok = ::write(fd, block.data(), 1 << 20) == (1 << 20);
    }
    return ::fsync(fd) == 0 && ::close(fd) == 0 && ok;
}

// Drops the file's pages from the cache (they are clean: the file was synced).
void Uncache(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// Reads until pread returns 0 at the end of the file, or -1, in 128 KiB steps, and returns only
// the elapsed time.
double PlainRead(int fd) {
    std::vector<char> buffer(128 * 1024);  // cat's buffer
    const auto start = Clock::now();
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd, buffer.data(), buffer.size(), at)) > 0;) {
        at += n;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Works on a copy, so every run starts from the same summed record whatever CheckPieces does to
// its argument. A nonzero count of failed pieces ends the whole program with status 1.
double Check(int fd, const orvex::PieceRecord& summed) {
    orvex::PieceRecord r = summed;
    const auto start = Clock::now();
    const std::int64_t failed = orvex::CheckPieces(fd, r);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed != 0) {
        std::fprintf(stderr, "check failed: %lld\n", static_cast<long long>(failed));
        std::exit(1);
    }
    return seconds;
}

// Decimal GB/s: 1 GiB in 0.5 s gives about 2.15.
double Rate(double seconds) {
    return static_cast<double>(kLength) / seconds / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: piece_check_bench FILE [RUNS]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    struct stat st {};
    // An existing file is reused only if its size is exactly 1 GiB; otherwise it is written anew.
    if ((::stat(path.c_str(), &st) != 0 || st.st_size != kLength) && !MakeFile(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    orvex::PieceRecord record;
    record.length = kLength;
    record.pieceSize = kPiece;
    // Every piece is marked done and none in flight before SumPieces takes the checksums from the
    // file.
    record.done.assign(static_cast<std::size_t>(record.Pieces()), true);
    record.inFlight.assign(static_cast<std::size_t>(record.Pieces()), 0);
    if (!orvex::SumPieces(fd, record)) {
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        // The cached check comes first, while the pages from writing and summing may still be
        // cached. Each disk measurement is preceded by Uncache, because the check before it reads
        // the pages back in.
        const double cachedCheck = Check(fd, record);
        const double cachedCat = PlainRead(fd);
        Uncache(fd);
        const double diskCheck = Check(fd, record);
        Uncache(fd);
        const double diskCat = PlainRead(fd);
        // The last figure is disk read time over disk check time: a read taking 2 s against a
        // check taking 4 s prints 0.50x.
        std::printf(
            "run %d: page cache: check %.2f GB/s, read %.2f GB/s | disk: check %.2f GB/s, read %.2f GB/s "
            "(%.2fx)\n",
            i + 1, Rate(cachedCheck), Rate(cachedCat), Rate(diskCheck), Rate(diskCat), diskCat / diskCheck);
        std::fflush(stdout);
    }
    ::close(fd);
    return 0;
}
