#include "workflow/file_hash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

// SuperFastHash exactly as published, written out independently of the product's code.
std::uint32_t PublishedSuperFastHash(const unsigned char* data, int len) {
    std::uint32_t hash = static_cast<std::uint32_t>(len), tmp;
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
    // 4 MiB and more go through the read-ahead ring, which wraps several times.
    const std::size_t sizes[] = {1,     2,     3,      4,      5,      255,     65535,        65536,
                                 65537, 65539, 131072, 131075, 200000, 4 << 20, (5 << 20) + 3};
    for (std::size_t size : sizes) {
        const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::string path = dir / ("f" + std::to_string(size));
        ASSERT_TRUE(test::WriteFile(path, bytes));
        const std::uint32_t fromFile = FileHash(path);
        EXPECT_EQ(fromFile, HashBytes(data, size)) << size;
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

}  // namespace
}  // namespace orvex
