#include "workflow/file_hash.h"
#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace orvex {

namespace {

inline std::uint32_t Get16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

inline std::uint32_t MixGroups(std::uint32_t h, const unsigned char* data, std::size_t groups) {
    for (std::size_t i = 0; i < groups; ++i, data += 4) {
        h += Get16(data);
        const std::uint32_t t = (Get16(data + 2) << 11) ^ h;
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

// The file's length as the installer reads it: a signed 32-bit value.
inline std::int32_t Length32(std::uint64_t length) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(length));
}

// Reads exactly count bytes unless the file ends or fails first.
bool ReadFull(int fd, unsigned char* buffer, std::size_t count) {
    return ReadFully(fd, buffer, count);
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
    const std::int32_t n = Length32(length);
    std::uint32_t h = static_cast<std::uint32_t>(n);
    std::int32_t rest = n;
    if (n >= static_cast<std::int32_t>(kHashPiece)) {
        const std::int32_t pieces = n / static_cast<std::int32_t>(kHashPiece);
        for (std::int32_t i = 0; i < pieces; ++i, data += kHashPiece) {
            h = Avalanche(MixGroups(h, data, kHashPiece / 4));
        }
        rest = n % static_cast<std::int32_t>(kHashPiece);
    }
    if (rest >= 1) {
        return SuperFastHashMix(h, data, rest);
    }
    return h;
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

    const std::int32_t n = Length32(static_cast<std::uint64_t>(st.st_size));
    std::uint32_t h = static_cast<std::uint32_t>(n);
    std::int32_t rest = n;
    auto buffer = std::make_unique<unsigned char[]>(kHashPiece);
    if (n >= static_cast<std::int32_t>(kHashPiece)) {
        const std::int32_t pieces = n / static_cast<std::int32_t>(kHashPiece);
        for (std::int32_t i = 0; i < pieces; ++i) {
            if (!ReadFull(file.get(), buffer.get(), kHashPiece)) {
                return 0;
            }
            h = Avalanche(MixGroups(h, buffer.get(), kHashPiece / 4));
        }
        rest = n % static_cast<std::int32_t>(kHashPiece);
    }
    if (rest >= 1) {
        if (!ReadFull(file.get(), buffer.get(), static_cast<std::size_t>(rest))) {
            return 0;
        }
        return SuperFastHashMix(h, buffer.get(), rest);
    }
    return h;
}

PrefixHasher::PrefixHasher(std::int64_t length)
    : length_(std::max<std::int64_t>(length, 0)),
      h_(static_cast<std::uint32_t>(Length32(static_cast<std::uint64_t>(length_)))),
      buffer_(std::make_unique<unsigned char[]>(kHashPiece)) {}

void PrefixHasher::MixPiece(const unsigned char* piece) {
    h_ = Avalanche(MixGroups(h_, piece, kHashPiece / 4));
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
    const std::int32_t n = Length32(static_cast<std::uint64_t>(length_));
    if (n < 0) {
        return static_cast<std::uint32_t>(n);  // as FileHash: too long for the list to describe
    }
    if (buffered_ >= 1) {
        return SuperFastHashMix(h_, buffer_.get(), static_cast<int>(buffered_));
    }
    return h_;
}

}  // namespace orvex
