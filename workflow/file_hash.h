// The installer's 32-bit content hash: SuperFastHash with the length as initial value, applied to
// whole files in 64 KiB pieces. The release list carries this hash for every file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex {

inline constexpr std::size_t kHashPiece = 65536;

// SuperFastHash as published: the four-byte groups, the 1 to 3 remaining bytes (the last one taken
// as a signed byte) and the final avalanche, starting from h. 0 when n < 1.
std::uint32_t SuperFastHashMix(std::uint32_t h, const unsigned char* data, int n);

// The file hash of bytes already in memory: what FileHash gives for a file holding exactly these
// bytes. length is taken as a signed 32-bit value, as FileHash takes a file's length.
std::uint32_t HashBytes(const unsigned char* data, std::size_t length);

// The content hash of the file at path; 0 when it cannot be opened or read to its end. A file of
// 2 GiB or more (its length negative as a signed 32-bit value) hashes to that length: the release
// list cannot describe such files, so no hash is worth reading them for.
std::uint32_t FileHash(const char* path);
inline std::uint32_t FileHash(const std::string& path) {
    return FileHash(path.c_str());
}

}  // namespace orvex
