#include "workflow/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

namespace orvex {

namespace {

inline std::uint32_t Get16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

// A group's four bytes as one little-endian word: one load per group instead of two halves keeps
// the loop at the speed of its arithmetic, sanitizer checks included.
inline std::uint32_t Get32(const unsigned char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap32(word);
    }
    return word;
}

inline std::uint32_t MixGroups(std::uint32_t h, const unsigned char* data, std::size_t groups) {
    for (std::size_t i = 0; i < groups; ++i, data += 4) {
        const std::uint32_t word = Get32(data);
        h += word & 0xFFFFu;
        const std::uint32_t t = ((word >> 16) << 11) ^ h;
        h = (h << 16) ^ t;
        h += h >> 11;
    }
    return h;
}

inline std::uint32_t Avalanche(std::uint32_t h) {
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 4;
    h += h >> 17;
    h ^= h << 25;
    h += h >> 6;
    return h;
}

inline std::uint32_t SignedByte(unsigned char b) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(b)));
}

// The definition's three steps, shared by every way of taking the hash (file_hash.h).
// The initial value: the length's low 32 bits.
inline std::uint32_t InitialValue(std::uint64_t length) {
    return static_cast<std::uint32_t>(length);
}

// One whole 64 KiB piece.
inline std::uint32_t MixWholePiece(std::uint32_t h, const unsigned char* piece) {
    return Avalanche(MixGroups(h, piece, kHashPiece / 4));
}

// The bytes after the last whole piece (fewer than kHashPiece); none leave h as it is.
inline std::uint32_t Finish(std::uint32_t h, const unsigned char* rest, std::size_t count) {
    return count >= 1 ? SuperFastHashMix(h, rest, static_cast<int>(count)) : h;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::uint32_t SuperFastHashMix(std::uint32_t h, const unsigned char* data, int n) {
    if (n < 1 || data == nullptr) {
        return 0;
    }
    const std::size_t count = static_cast<std::size_t>(n);
    h = MixGroups(h, data, count / 4);
    data += count / 4 * 4;
    switch (count % 4) {
        case 3:
            h += Get16(data);
            h ^= h << 16;
            h ^= SignedByte(data[2]) << 18;
            h += h >> 11;
            break;
        case 2:
            h += Get16(data);
            h ^= h << 11;
            h += h >> 17;
            break;
        case 1:
            h += SignedByte(data[0]);
            h ^= h << 10;
            h += h >> 1;
            break;
        default:
            break;
    }
    return Avalanche(h);
}

std::uint32_t HashBytes(const unsigned char* data, std::size_t length) {
    std::uint32_t h = InitialValue(length);
    const std::size_t pieces = length / kHashPiece;
    for (std::size_t i = 0; i < pieces; ++i, data += kHashPiece) {
        h = MixWholePiece(h, data);
    }
    return Finish(h, data, length % kHashPiece);
}

std::uint32_t FileHash(const char* path) {
    if (path == nullptr || *path == '\0') {
        return 0;
    }
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return 0;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The same reader as an archive followed while it arrives, so the two cannot disagree.
    PrefixHasher hasher(static_cast<std::int64_t>(st.st_size));
    if (!hasher.AddFromFile(file.get(), hasher.Length())) {
        return 0;
    }
    return hasher.Result();
}

PrefixHasher::PrefixHasher(std::int64_t length)
    : length_(std::max<std::int64_t>(length, 0)),
      h_(InitialValue(static_cast<std::uint64_t>(length_))),
      buffer_(std::make_unique<unsigned char[]>(kHashPiece)) {}

void PrefixHasher::MixPiece(const unsigned char* piece) {
    h_ = MixWholePiece(h_, piece);
}

bool PrefixHasher::Add(const unsigned char* data, std::size_t count) {
    if (static_cast<std::int64_t>(count) > length_ - position_) {
        return false;
    }
    position_ += static_cast<std::int64_t>(count);
    // Whole pieces straight from the caller's bytes when nothing waits; the rest through the buffer.
    while (count > 0) {
        if (buffered_ == 0 && count >= kHashPiece) {
            MixPiece(data);
            data += kHashPiece;
            count -= kHashPiece;
            continue;
        }
        const std::size_t take = std::min(count, kHashPiece - buffered_);
        std::memcpy(buffer_.get() + buffered_, data, take);
        buffered_ += take;
        data += take;
        count -= take;
        if (buffered_ == kHashPiece) {
            MixPiece(buffer_.get());
            buffered_ = 0;
        }
    }
    return true;
}

bool PrefixHasher::AddFromFile(int fd, std::int64_t upTo) {
    upTo = std::min(upTo, length_);
    // Straight into the piece buffer: each byte is read once and mixed once.
    while (position_ < upTo) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(upTo - position_, static_cast<std::int64_t>(kHashPiece - buffered_)));
        const ssize_t n = ::pread(fd, buffer_.get() + buffered_, want, static_cast<off_t>(position_));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buffered_ += static_cast<std::size_t>(n);
        position_ += n;
        if (buffered_ == kHashPiece) {
            MixPiece(buffer_.get());
            buffered_ = 0;
        }
    }
    return true;
}

std::uint32_t PrefixHasher::Result() const {
    return Finish(h_, buffer_.get(), buffered_);
}

}  // namespace orvex
