/*
 * Finds the byte ranges that hold a 7z archive's index, reads them from a file and checks them
 * against the release list. IndexRangesOf reads the first 32 bytes with IndexBytes and hands them
 * to ParseStartHeader, which checks the signature, the CRC and the bounds. It then reads the end
 * header range and passes it to ParseEndHeader, which decodes a packed header's pack info through
 * NumberReader to name its streams. CheckIndexAgainstList joins the ranges the same way and
 * compares the result's size and HashBytes value with the list's line.
 */
#include "workflow/archive_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/fd_io.h"
#include "workflow/file_hash.h"

namespace orvex {
namespace {

constexpr unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr unsigned char kHeaderId = 0x01;
constexpr unsigned char kEncodedHeaderId = 0x17;
constexpr unsigned char kPackInfoId = 0x06;
constexpr unsigned char kSizeId = 0x09;
constexpr unsigned char kEndId = 0x00;
// A packed header is one stream in every archive 7-Zip writes; a few more cost nothing to allow.
constexpr std::uint64_t kMaxPackedStreams = 16;

// Reads from the last byte down, shifting each earlier one in below it, so {0x34, 0x12} with bytes
// 2 gives 0x1234; more than 8 bytes would shift the first ones out.
std::uint64_t LittleEndian(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

// The 7z header's variable-length numbers: the first byte's leading one bits count the bytes that
// follow, its remaining bits are the value's highest.
class NumberReader {
public:
    explicit NumberReader(std::string_view bytes) : m_bytes(bytes) {}

    // At the end of the bytes it returns false without advancing, so every read past the end fails
    // the same way.
    bool Byte(unsigned char* out) {
        if (m_at >= m_bytes.size())
            return false;
        *out = static_cast<unsigned char>(m_bytes[m_at++]);
        return true;
    }
    // Example: 0x81 then 0x05. Bit 0x80 is set, so 0x05 becomes the low byte. Bit 0x40 is clear,
    // so the first byte's remaining bits (0x81 & 0x3F = 1) go above it, giving 0x105. With all
    // eight bits set, the eight bytes that follow make the whole value and the first byte adds
    // nothing.
    bool Number(std::uint64_t* out) {
        unsigned char first = 0;
        if (!Byte(&first))
            return false;
        std::uint64_t value = 0;
        unsigned char mask = 0x80;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                const std::uint64_t high = first & (mask - 1);
                *out = value | (high << (8 * i));
                return true;
            }
            unsigned char next = 0;
            if (!Byte(&next))
                return false;
            value |= static_cast<std::uint64_t>(next) << (8 * i);
            mask >>= 1;
        }
        *out = value;
        return true;
    }

private:
    std::string_view m_bytes;
    std::size_t m_at = 0;
};

}  // namespace

// zlib's crc32 takes a uInt length, so larger buffers go in chunks that fit it, each chunk
// continuing from the last chunk's CRC; callers start from 0.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
    const auto* p = static_cast<const Bytef*>(data);
    while (size > 0) {
        const uInt chunk = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
        crc = static_cast<std::uint32_t>(::crc32(crc, p, chunk));
        p += chunk;
        size -= chunk;
    }
    return crc;
}

std::string DescribeIndexError(IndexError error) {
    switch (error) {
        case IndexError::kNone:
            return "the archive's index is sound";
        case IndexError::kShort:
            return "the archive's index is cut short";
        case IndexError::kSignature:
            return "the archive does not start as a 7z archive";
        case IndexError::kStartCrc:
            return "the archive's start header has a wrong CRC";
        case IndexError::kEmpty:
            return "the archive holds no index";
        case IndexError::kBeyondSize:
            return "the archive's index lies beyond the size the release list gives";
        case IndexError::kTooLarge:
            return "the archive's index is implausibly large";
        case IndexError::kEndCrc:
            return "the archive's end header has a wrong CRC";
        case IndexError::kEndMalformed:
            return "the archive's end header is malformed";
        case IndexError::kPackedMisplaced:
            return "the archive's packed header lies outside the archive's data";
    }
    // Reached only for a value outside the enumerators.
    return "the archive's index is not sound";
}

// Layout used: signature in bytes 0-5, stored CRC in 8-11 over bytes 12-31, end header offset at
// 12 and size at 20 (8 bytes each), end header CRC at 28. The offset counts from the end of the
// 32-byte start header.
IndexError ParseStartHeader(std::string_view bytes, std::uint64_t archiveSize, StartHeader* out) {
    if (bytes.size() < kSevenZipStartHeaderSize)
        return IndexError::kShort;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (std::memcmp(p, kSignature, sizeof kSignature) != 0)
        return IndexError::kSignature;
    const auto storedCrc = static_cast<std::uint32_t>(LittleEndian(p + 8, 4));
    if (Crc32(0, p + 12, 20) != storedCrc)
        return IndexError::kStartCrc;
    const std::uint64_t offset = LittleEndian(p + 12, 8);
    const std::uint64_t size = LittleEndian(p + 20, 8);
    if (size == 0)
        return IndexError::kEmpty;
    if (size > kMaxIndexBytes)
        return IndexError::kTooLarge;
    // Overflow-safe: every quantity is checked against the archive's size before it is added.
    if (archiveSize < kSevenZipStartHeaderSize || offset > archiveSize - kSevenZipStartHeaderSize ||
        size > archiveSize - kSevenZipStartHeaderSize - offset)
        return IndexError::kBeyondSize;
    out->endHeaderOffset = kSevenZipStartHeaderSize + offset;
    out->endHeaderSize = size;
    out->endHeaderCrc = static_cast<std::uint32_t>(LittleEndian(p + 28, 4));
    return IndexError::kNone;
}

// Expects start to come from ParseStartHeader, so endHeaderOffset is at least 32 and the
// subtractions below cannot wrap.
IndexError ParseEndHeader(std::string_view bytes, const StartHeader& start, std::vector<ByteRange>* packed) {
    packed->clear();
    if (bytes.size() != start.endHeaderSize || bytes.empty())
        return IndexError::kShort;
    if (Crc32(0, bytes.data(), bytes.size()) != start.endHeaderCrc)
        return IndexError::kEndCrc;
    NumberReader reader(bytes);
    unsigned char id = 0;
    // Cannot fail here: the bytes were checked to be non-empty.
    reader.Byte(&id);
    // A plain header holds the index itself, so no packed ranges are added.
    if (id == kHeaderId)
        return IndexError::kNone;
    if (id != kEncodedHeaderId)
        return IndexError::kEndMalformed;
    unsigned char section = 0;
    std::uint64_t packPos = 0;
    std::uint64_t streams = 0;
    // The pack info must come first, with a stream count from 1 to kMaxPackedStreams.
    if (!reader.Byte(&section) || section != kPackInfoId || !reader.Number(&packPos) ||
        !reader.Number(&streams) || streams == 0 || streams > kMaxPackedStreams)
        return IndexError::kEndMalformed;
    std::vector<std::uint64_t> sizes;
    for (;;) {
        unsigned char property = 0;
        if (!reader.Byte(&property))
            return IndexError::kEndMalformed;
        if (property == kEndId)
            break;
        // Only one size list is taken; any other property, or a second size list, ends the parse.
        if (property != kSizeId || !sizes.empty())
            return IndexError::kEndMalformed;  // digests of packed streams are not written by 7-Zip
        for (std::uint64_t i = 0; i < streams; ++i) {
            std::uint64_t size = 0;
            if (!reader.Number(&size))
                return IndexError::kEndMalformed;
            sizes.push_back(size);
        }
    }
    if (sizes.size() != streams)
        return IndexError::kEndMalformed;
    // The packed streams follow one another from packPos, between the start and the end header.
    const std::uint64_t dataEnd = start.endHeaderOffset;
    std::uint64_t at = kSevenZipStartHeaderSize;
    if (packPos > dataEnd - at)
        return IndexError::kPackedMisplaced;
    // Example: packPos 100 and sizes {50, 20} give ranges 132..182 and 182..202, provided the end
    // header starts at or after 202.
    at += packPos;
    std::uint64_t total = 0;
    for (const std::uint64_t size : sizes) {
        // A zero-sized stream or one running into the end header is refused, and no partial list
        // is left behind.
        if (size == 0 || size > dataEnd - at) {
            packed->clear();
            return IndexError::kPackedMisplaced;
        }
        total += size;
        if (total > kMaxIndexBytes) {
            packed->clear();
            return IndexError::kTooLarge;
        }
        packed->push_back({at, at + size});
        at += size;
    }
    return IndexError::kNone;
}

// ranges is taken by value, so sorting it leaves the caller's order alone; the bytes are joined in
// ascending order of begin. The Closer closes the descriptor on every return path.
bool IndexBytes(const std::string& path, std::vector<ByteRange> ranges, std::string* bytes) {
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0)
                ::close(fd);
        }
    } const file{OpenOwnFile(path, O_RDONLY, false)};
    if (file.fd < 0)
        return false;
    bytes->clear();
    for (const ByteRange& range : ranges) {
        // Each range is checked before it is appended: a reversed range, a range above
        // kMaxIndexBytes, or an accumulated buffer above it stops the read. On failure *bytes
        // keeps whatever was read up to that point.
        if (range.end < range.begin || range.size() > kMaxIndexBytes || bytes->size() > kMaxIndexBytes)
            return false;
        const std::size_t at = bytes->size();
        bytes->resize(at + range.size());
        if (!PReadFully(file.fd, bytes->data() + at, range.size(), static_cast<off_t>(range.begin)))
            return false;
    }
    return true;
}

bool IndexRangesOf(const std::string& archivePath, std::vector<ByteRange>* ranges) {
    struct stat st {};
    // A file shorter than a start header cannot hold an index; its length on disk stands in for
    // the list's size.
    if (::stat(archivePath.c_str(), &st) != 0 || st.st_size < static_cast<off_t>(kSevenZipStartHeaderSize))
        return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string head;
    if (!IndexBytes(archivePath, {{0, kSevenZipStartHeaderSize}}, &head))
        return false;
    StartHeader start;
    if (ParseStartHeader(head, size, &start) != IndexError::kNone)
        return false;
    std::string end;
    std::vector<ByteRange> packed;
    if (!IndexBytes(archivePath, {start.EndHeader()}, &end) ||
        ParseEndHeader(end, start, &packed) != IndexError::kNone)
        return false;
    // The order is start header, packed streams, end header. That is ascending, since the packed
    // streams lie between the two headers.
    ranges->assign({{0, kSevenZipStartHeaderSize}});
    ranges->insert(ranges->end(), packed.begin(), packed.end());
    ranges->push_back(start.EndHeader());
    return true;
}

IndexVouch CheckIndexAgainstList(const ArchiveIndex& index, std::int64_t listedSize,
                                 std::uint32_t listedHash) {
    // A size of 0 or less means the list has no line for the index.
    if (listedSize <= 0)
        return IndexVouch::kUnlisted;
    std::string bytes;
    // A read failure counts as a different index, just as a size or hash mismatch does.
    if (!IndexBytes(index.path, index.ranges, &bytes) ||
        bytes.size() != static_cast<std::uint64_t>(listedSize) ||
        HashBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != listedHash)
        return IndexVouch::kDiffers;
    return IndexVouch::kMatches;
}

}  // namespace orvex
