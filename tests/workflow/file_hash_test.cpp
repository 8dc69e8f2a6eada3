#include "workflow/file_hash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

// SuperFastHash exactly as published, written out independently of the product's code, starting
// from hash instead of the length.
std::uint32_t PublishedSuperFastHashFrom(std::uint32_t hash, const unsigned char* data, int len) {
    std::uint32_t tmp;
    if (len <= 0 || data == nullptr)
        return 0;
    auto get16 = [](const unsigned char* d) { return static_cast<std::uint32_t>(d[0] | (d[1] << 8)); };
    int rem = len & 3;
    len >>= 2;
    for (; len > 0; len--) {
        hash += get16(data);
        tmp = (get16(data + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        data += 4;
        hash += hash >> 11;
    }
    switch (rem) {
        case 3:
            hash += get16(data);
            hash ^= hash << 16;
            hash ^= static_cast<std::uint32_t>(static_cast<signed char>(data[2])) << 18;
            hash += hash >> 11;
            break;
        case 2:
            hash += get16(data);
            hash ^= hash << 11;
            hash += hash >> 17;
            break;
        case 1:
            hash += static_cast<std::uint32_t>(static_cast<signed char>(*data));
            hash ^= hash << 10;
            hash += hash >> 1;
    }
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}

std::uint32_t PublishedSuperFastHash(const unsigned char* data, int len) {
    return PublishedSuperFastHashFrom(static_cast<std::uint32_t>(len), data, len);
}

// The file hash's definition over bytes in memory: the published hash chained over 64 KiB pieces,
// seeded with the length's low 32 bits.
std::uint32_t ChainedPublishedHash(const unsigned char* data, std::uint64_t length) {
    std::uint32_t hash = static_cast<std::uint32_t>(length & 0xFFFFFFFFu);
    for (std::uint64_t at = 0; at < length; at += 65536) {
        const std::uint64_t n = std::min<std::uint64_t>(65536, length - at);
        hash = PublishedSuperFastHashFrom(hash, data + at, static_cast<int>(n));
    }
    return hash;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

struct HashVector {
    const char* label;
    std::string content;
    std::uint32_t expected;
};

TEST(FileHash, KnownVectors) {
    const HashVector vectors[] = {
        {"abc", "abc", 0xD2BE198Au},
        {"empty", "", 0u},
        {"65536 zeros", std::string(65536, '\0'), 0x0B04DB6Cu},
        {"65537 zeros", std::string(65537, '\0'), 0x150EBEADu},
    };
    test::TempDir dir;
    for (const auto& v : vectors) {
        const std::string path = dir / "file";
        ASSERT_TRUE(test::WriteFile(path, v.content));
        EXPECT_EQ(FileHash(path), v.expected) << v.label;
        EXPECT_EQ(HashBytes(reinterpret_cast<const unsigned char*>(v.content.data()), v.content.size()),
                  v.expected)
            << v.label;
    }
}

// Up to one piece the file hash is the published hash; at and beyond it, each piece ends with the
// final mixing, which the file hash and the in-memory kernel must agree on at every boundary.
TEST(FileHash, AgreesWithPublishedHashAndKernelAcrossPieceBoundaries) {
    test::TempDir dir;
    // 4 MiB and more take many reads.
    const std::size_t sizes[] = {1,     2,     3,      4,      5,      255,     65535,        65536,
                                 65537, 65539, 131072, 131075, 200000, 4 << 20, (5 << 20) + 3};
    for (std::size_t size : sizes) {
        const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::string path = dir / ("f" + std::to_string(size));
        ASSERT_TRUE(test::WriteFile(path, bytes));
        const std::uint32_t fromFile = FileHash(path);
        EXPECT_EQ(fromFile, HashBytes(data, size)) << size;
        EXPECT_EQ(fromFile, ChainedPublishedHash(data, size)) << size;
        if (size <= kHashPiece) {
            EXPECT_EQ(fromFile, PublishedSuperFastHash(data, static_cast<int>(size))) << size;
        } else {
            EXPECT_NE(fromFile, PublishedSuperFastHash(data, static_cast<int>(size))) << size;
        }
    }
}

TEST(FileHash, HighBytesOfTheTailAreSigned) {
    // 0x80 and above in the last one or three bytes go in sign-extended, as published.
    for (const std::string& tail : {std::string("\x80"), std::string("ab\xff"), std::string("\x7f")}) {
        const auto* data = reinterpret_cast<const unsigned char*>(tail.data());
        EXPECT_EQ(HashBytes(data, tail.size()), PublishedSuperFastHash(data, static_cast<int>(tail.size())));
    }
}

TEST(FileHash, UnreadablePathsHashToZero) {
    test::TempDir dir;
    EXPECT_EQ(FileHash(dir / "missing"), 0u);
    EXPECT_EQ(FileHash(dir.path()), 0u);
    EXPECT_EQ(FileHash(""), 0u);
    EXPECT_EQ(FileHash(static_cast<const char*>(nullptr)), 0u);
}

// The hash of an archive taken while it arrives: the prefix on disk grows in steps of any size
// (a piece's answer lands in socket-sized writes), and the result must be the file hash whatever the
// steps were. Lengths at the hash's 64 KiB pieces and at the transfer's 4 MiB pieces, either side.
TEST(PrefixHasher, FollowsAGrowingPrefixToTheFileHash) {
    constexpr std::size_t kTransferPiece = 4 << 20;
    const std::size_t lengths[] = {0,
                                   1,
                                   3,
                                   65535,
                                   65536,
                                   65537,
                                   131071,
                                   131072,
                                   131073,
                                   kTransferPiece - 1,
                                   kTransferPiece,
                                   kTransferPiece + 1,
                                   2 * kTransferPiece + kHashPiece + 7};
    test::TempDir dir;
    for (std::size_t length : lengths) {
        const std::string bytes = RandomBytes(length, static_cast<unsigned>(length) + 7);
        const std::string path = dir / ("f" + std::to_string(length));
        ASSERT_TRUE(test::WriteFile(path, bytes));
        const std::uint32_t expected = FileHash(path);

        // Followed on disk: steps of 1 byte, odd sizes, and whole transfer pieces.
        for (std::size_t step :
             {std::size_t{1} << 0, std::size_t{4099}, std::size_t{65536}, kTransferPiece}) {
            if (step == 1 && length > 200000) {
                continue;  // byte by byte is slow and says nothing new past a few pieces
            }
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            PrefixHasher hasher(static_cast<std::int64_t>(length));
            std::int64_t upTo = 0;
            while (!hasher.Done()) {
                upTo = std::min<std::int64_t>(upTo + static_cast<std::int64_t>(step),
                                              static_cast<std::int64_t>(length));
                ASSERT_TRUE(hasher.AddFromFile(fd, upTo)) << length << " step " << step;
                ASSERT_EQ(hasher.Position(), upTo);
            }
            ::close(fd);
            EXPECT_EQ(hasher.Result(), expected) << length << " step " << step;
        }

        // From memory in uneven chunks, which may split a 64 KiB piece anywhere.
        PrefixHasher fromMemory(static_cast<std::int64_t>(length));
        std::mt19937 gen(static_cast<unsigned>(length));
        std::size_t at = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        while (at < length) {
            const std::size_t chunk = std::min<std::size_t>(length - at, 1 + gen() % 150000);
            ASSERT_TRUE(fromMemory.Add(data + at, chunk));
            at += chunk;
        }
        EXPECT_TRUE(fromMemory.Done());
        EXPECT_EQ(fromMemory.Result(), expected) << length;
        // Nothing past the end is taken: every byte counts once.
        const unsigned char extra = 0;
        EXPECT_FALSE(fromMemory.Add(&extra, 1)) << length;
        EXPECT_EQ(fromMemory.Result(), expected) << length;
    }
}

// A file that is shorter than promised (the temporary cut back) is a read failure, not a hash.
TEST(PrefixHasher, ReadingPastTheFileFails) {
    test::TempDir dir;
    const std::string path = dir / "short";
    ASSERT_TRUE(test::WriteFile(path, RandomBytes(1000, 3)));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    PrefixHasher hasher(5000);
    EXPECT_FALSE(hasher.AddFromFile(fd, 5000));
    EXPECT_EQ(hasher.Position(), 1000);
    EXPECT_FALSE(hasher.Done());
    ::close(fd);
}

// ---- Files of 2 GiB and more ----

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// A large file that is zeros but for a few bytes: where a hash that stops early, skips the bytes
// past 2 GiB or wraps its length at 4 GiB would differ (the start, either side of 2 GiB and 4 GiB,
// the last bytes), each 0x80 or above, so that the signed tail counts.
struct SparseContent {
    std::int64_t length = 0;
    std::vector<std::pair<std::int64_t, unsigned char>> bytes;  // in ascending offsets
};

SparseContent MarkedContent(std::int64_t length) {
    std::map<std::int64_t, unsigned char> bytes;
    unsigned char byte = 0x5A;
    for (const std::int64_t at :
         {std::int64_t{0}, std::int64_t{1}, 2 * kGiB - 2, 2 * kGiB - 1, 2 * kGiB, 2 * kGiB + 1, 4 * kGiB - 2,
          4 * kGiB - 1, 4 * kGiB, 4 * kGiB + 1, length - 3, length - 2, length - 1}) {
        byte = static_cast<unsigned char>(byte * 5 + 0x81) | 0x80;
        if (at >= 0 && at < length)
            bytes[at] = byte;
    }
    return {length, {bytes.begin(), bytes.end()}};
}

// The content as a sparse file: only its non-zero bytes take room.
bool MakeSparseFile(const std::string& path, const SparseContent& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(content.length)) == 0;
    for (const auto& [at, byte] : content.bytes)
        ok = ok && ::pwrite(fd, &byte, 1, static_cast<off_t>(at)) == 1;
    return ::close(fd) == 0 && ok;
}

// The definition written out plainly over the content, without the file: seeded with the length's
// low 32 bits; each whole 64 KiB piece mixed as the published hash mixes its groups, then its final
// avalanche; the last partial piece through the published hash. Each group is read as one
// little-endian word, and the function is left uninstrumented by the sanitizers (it only reads its
// own piece buffer, in bounds): the product's two passes are the ones under test.
__attribute__((no_sanitize("address", "undefined"))) std::uint32_t ReferenceHash(
    const SparseContent& content) {
    constexpr std::size_t kPiece = 65536;
    const auto length = static_cast<std::uint64_t>(content.length);
    std::uint32_t hash = static_cast<std::uint32_t>(length & 0xFFFFFFFFu);
    std::vector<unsigned char> buffer(kPiece);
    unsigned char* const piece = buffer.data();
    auto next = content.bytes.begin();
    for (std::uint64_t start = 0; start < length; start += kPiece) {
        const std::size_t size = length - start < kPiece ? static_cast<std::size_t>(length - start) : kPiece;
        std::memset(piece, 0, kPiece);
        for (; next != content.bytes.end() && static_cast<std::uint64_t>(next->first) < start + size; ++next)
            piece[static_cast<std::uint64_t>(next->first) - start] = next->second;
        if (size < kPiece) {
            hash = PublishedSuperFastHashFrom(hash, piece, static_cast<int>(size));
            break;
        }
        for (std::size_t i = 0; i < kPiece; i += 4) {
            std::uint32_t word;
            std::memcpy(&word, piece + i, 4);
            if constexpr (std::endian::native == std::endian::big)
                word = __builtin_bswap32(word);
            hash += word & 0xFFFF;
            const std::uint32_t tmp = ((word >> 16) << 11) ^ hash;
            hash = (hash << 16) ^ tmp;
            hash += hash >> 11;
        }
        hash ^= hash << 3;
        hash += hash >> 5;
        hash ^= hash << 4;
        hash += hash >> 17;
        hash ^= hash << 25;
        hash += hash >> 6;
    }
    return hash;
}

// The hash of a file followed as it arrives: read through AddFromFile in uneven steps that split
// 64 KiB pieces anywhere and cross 2 GiB and 4 GiB inside a step.
std::uint32_t PrefixHashInUnevenSteps(const std::string& path, std::int64_t length, unsigned seed) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    PrefixHasher hasher(length);
    std::mt19937 gen(seed);
    std::int64_t upTo = 0;
    bool ok = true;
    while (ok && !hasher.Done()) {
        upTo = std::min<std::int64_t>(length, upTo + 1 + static_cast<std::int64_t>(gen() % (8u << 20)));
        ok = hasher.AddFromFile(fd, upTo) && hasher.Position() == upTo;
    }
    ::close(fd);
    return ok ? hasher.Result() : 0;
}

// Every byte of a file of any length is hashed, the same way on each path: the whole file, the file
// followed as it arrives, and the definition written out. The lengths are those where a 32-bit
// reading of the length turns negative, wraps to 0 or to a few bytes.
TEST(FileHash, FilesOfTwoGiBAndMoreAreHashedWhole) {
    struct Case {
        const char* label;
        std::int64_t length;
        // Pinned values of MarkedContent(length), so that the definition cannot drift along with
        // its implementations; 0 where none is pinned. 2 GiB - 1 keeps what the 32-bit reading of
        // the length gave: nothing changes below 2 GiB.
        std::uint32_t golden;
    };
    const Case cases[] = {
        {"2 GiB - 1", 2 * kGiB - 1, 0x45806B6Au},
        {"2 GiB", 2 * kGiB, 0},
        {"2 GiB + 1", 2 * kGiB + 1, 0},
        {"4 GiB - 1", 4 * kGiB - 1, 0},
        {"4 GiB", 4 * kGiB, 0},
        {"4 GiB + 1", 4 * kGiB + 1, 0},
        {"4 GiB + 3 pieces + 7", 4 * kGiB + 3 * 65536 + 7, 0xEEB6A08Au},
    };

    test::TempDir dir(test::SparseFileBase());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SparseContent content = MarkedContent(c.length);
        const std::string path = dir / "sparse";
        ASSERT_TRUE(MakeSparseFile(path, content));
        // Three independent passes, side by side.
        std::uint32_t reference = 0;
        std::uint32_t followed = 0;
        std::thread referenceThread([&] { reference = ReferenceHash(content); });
        std::thread followedThread(
            [&] { followed = PrefixHashInUnevenSteps(path, c.length, static_cast<unsigned>(c.length)); });
        const std::uint32_t whole = FileHash(path);
        referenceThread.join();
        followedThread.join();
        EXPECT_EQ(whole, reference) << std::hex << whole << " " << reference;
        EXPECT_EQ(followed, reference) << std::hex << followed << " " << reference;
        if (c.golden != 0) {
            EXPECT_EQ(reference, c.golden) << std::hex << reference;
        }
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

}  // namespace
}  // namespace orvex
