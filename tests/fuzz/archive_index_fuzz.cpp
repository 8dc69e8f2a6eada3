// libFuzzer target: any bytes as a 7z archive's start header and end header, the two structures the
// heal reads from a host before it trusts anything else of the archive. The input's first 32 bytes
// are the start header, checked against an archive size taken from the input's length; the rest is
// an end header, checked against a start header that names it with its own CRC, so that the parsing
// past the CRC is reached. Neither parser may crash or read out of bounds, and every range they give
// must lie where the format puts it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "workflow/archive_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::uint64_t archiveSize = size * 977;  // some size past the input, varied with it
    orvex::StartHeader start;
    if (orvex::ParseStartHeader(bytes, archiveSize, &start) == orvex::IndexError::kNone) {
        if (start.endHeaderOffset < orvex::kSevenZipStartHeaderSize || start.endHeaderSize == 0 ||
            start.endHeaderOffset + start.endHeaderSize > archiveSize) {
            std::abort();
        }
    }
    if (size <= orvex::kSevenZipStartHeaderSize) {
        return 0;
    }
    const std::string_view end = bytes.substr(orvex::kSevenZipStartHeaderSize);
    orvex::StartHeader named;
    named.endHeaderOffset = orvex::kSevenZipStartHeaderSize + data[0] * 4096ull;
    named.endHeaderSize = end.size();
    named.endHeaderCrc = orvex::Crc32(0, end.data(), end.size());
    std::vector<orvex::ByteRange> packed;
    const orvex::IndexError error = orvex::ParseEndHeader(end, named, &packed);
    if (error != orvex::IndexError::kNone && !packed.empty() &&
        error != orvex::IndexError::kPackedMisplaced && error != orvex::IndexError::kTooLarge) {
        std::abort();
    }
    if (error == orvex::IndexError::kNone) {
        for (const orvex::ByteRange& range : packed) {
            if (range.begin < orvex::kSevenZipStartHeaderSize || range.end <= range.begin ||
                range.end > named.endHeaderOffset) {
                std::abort();
            }
        }
    }
    if (orvex::DescribeIndexError(error).empty()) {
        std::abort();
    }
    return 0;
}
