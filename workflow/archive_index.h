// The 7z archive's index without the archive: its start header (the first 32 bytes), its end
// header (where the start header points) and, when the end header is packed, the packed stream it
// names. A heal needs only these to list every item, its size, CRC-32 and solid block.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

inline constexpr std::uint64_t kSevenZipStartHeaderSize = 32;

// The index's temporary is the archive's path with this added: a heal fills in its blocks there.
inline constexpr const char* kArchiveIndexSuffix = ".index";

// A half-open byte range of the archive.
struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t size() const { return end - begin; }
    bool operator==(const ByteRange&) const = default;
};

// What the start header says.
struct StartHeader {
    std::uint64_t endHeaderOffset = 0;  // from the archive's start
    std::uint64_t endHeaderSize = 0;
    std::uint32_t endHeaderCrc = 0;
    ByteRange EndHeader() const { return {endHeaderOffset, endHeaderOffset + endHeaderSize}; }
};

enum class IndexError {
    kNone,
    kShort,           // fewer bytes than the structure needs
    kSignature,       // not a 7z archive
    kStartCrc,        // the start header's own CRC differs
    kEmpty,           // an archive without an end header (no items)
    kBeyondSize,      // a range reaches past the archive's listed size
    kTooLarge,        // the index is larger than any release's could be
    kEndCrc,          // the end header's CRC differs from the start header's
    kEndMalformed,    // the end header is neither a plain nor a packed header, or cut short
    kPackedMisplaced  // the packed header's stream is not between the start and the end header
};

// A sentence for messages ("the archive's start header has a wrong CRC").
std::string DescribeIndexError(IndexError error);

// The largest end header (or packed header stream) taken: far above a release of a million items.
inline constexpr std::uint64_t kMaxIndexBytes = 64ull * 1024 * 1024;

// Reads the start header from the archive's first bytes. archiveSize is the length the release
// list gives; the end header must lie within it, after the start header.
IndexError ParseStartHeader(std::string_view bytes, std::uint64_t archiveSize, StartHeader* out);

// Checks the end header's bytes against the start header (size and CRC). When it is a packed header
// (7-Zip's default), *packed receives the range of the stream that holds the real header, which must
// lie between the start header and the end header; otherwise (and on any error) *packed is empty. The packed
// stream's own check is the CRC of what it unpacks to, which 7-Zip verifies as it opens the archive.
IndexError ParseEndHeader(std::string_view bytes, const StartHeader& start, std::vector<ByteRange>* packed);

// IEEE CRC-32, as 7z and zlib compute it; continues from crc.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

// Where the index came from and what it holds.
struct ArchiveIndex {
    std::string path;               // the sparse temporary of the archive's full length
    std::uint64_t archiveSize = 0;  // the list's size
    std::vector<ByteRange> ranges;  // what was fetched: start header, packed header, end header
    std::uint64_t fetchedBytes = 0;
    std::string url;  // the URL that served it
};

enum class IndexFetchResult {
    kOk,
    kStopped,
    kUnreachable,  // no host answered (or the temporary could not be written)
    kNoRanges,     // the hosts answer but ignore Range
    kBadIndex,     // an answer was read but the index is not sound
};

struct IndexFetch {
    IndexFetchResult result = IndexFetchResult::kUnreachable;
    IndexError indexError = IndexError::kNone;  // for kBadIndex
    std::string message;                        // what went wrong, for the log
    ArchiveIndex index;
};

// The release list's name for the archive's index. A line of this name vouches for the index a
// heal reads: its size and hash are those of IndexBytes (the installer's file hash). The host serves
// those bytes under the name as well, beside the archive, so that an installer that does not know
// the name fetches and checks it as one more small file instead of refusing the list.
inline constexpr const char* kArchiveIndexListName = "aldmoor.7z.idx";

// The index's bytes as that line measures them: the ranges of the file at path in ascending order,
// one after another. False when the file cannot be read there.
bool IndexBytes(const std::string& path, std::vector<ByteRange> ranges, std::string* bytes);

// The ranges of a whole archive's index (start header, packed header, end header); false when the
// file is not a 7z archive with a sound index.
bool IndexRangesOf(const std::string& archivePath, std::vector<ByteRange>* ranges);

enum class IndexVouch {
    kMatches,   // the fetched index is the one the list names
    kUnlisted,  // the list names no index (made before lists carried it)
    kDiffers,   // another index: another build of the archive, or bytes altered on the way
};

// Compares the fetched index with the list's line for it (listedSize 0: no line).
IndexVouch CheckIndexAgainstList(const ArchiveIndex& index, std::int64_t listedSize,
                                 std::uint32_t listedHash);

// Fetches the index of the archive (archiveSize bytes, per the list) from the first URL that
// serves it, with HTTPS range requests, and writes it into tempPath: a sparse file of the archive's
// full length that holds the fetched ranges at their places and nothing else. The temporary is
// opened without following links. A host that answers a range with the whole file is left at
// once (its body is not read) and the next URL asked; kNoRanges when every host did that. stop,
// when raised, ends the fetch within about 100 ms.
IndexFetch FetchArchiveIndex(const std::vector<std::string>& urls, std::uint64_t archiveSize,
                             const std::string& tempPath, const std::atomic<std::int32_t>* stop);

}  // namespace orvex
