// The installer's 32-bit content hash, applied to whole files in 64 KiB pieces. The release list
// carries this hash for every file.
//
// The definition, for a file of any length L (taken as an unsigned 64-bit count):
//   h = the low 32 bits of L;
//   each whole 64 KiB piece, in order: h = the four-byte groups of SuperFastHash over the piece from
//   h, then its final avalanche;
//   the remaining 0 to 65535 bytes: h = SuperFastHashMix(h, rest), or h unchanged when none remain.
// Below 2 GiB this is the result lists have always carried; longer files are hashed the same way,
// every byte of them read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvex {

inline constexpr std::size_t kHashPiece = 65536;

// SuperFastHash as published: the four-byte groups, the 1 to 3 remaining bytes (the last one taken
// as a signed byte) and the final avalanche, starting from h. 0 when n < 1.
std::uint32_t SuperFastHashMix(std::uint32_t h, const unsigned char* data, int n);

// The file hash of bytes already in memory: what FileHash gives for a file holding exactly these
// bytes.
std::uint32_t HashBytes(const unsigned char* data, std::size_t length);

// The content hash of the file at path; 0 when it cannot be opened or read to its end.
std::uint32_t FileHash(const char* path);
inline std::uint32_t FileHash(const std::string& path) {
    return FileHash(path.c_str());
}

// The file hash taken over a file's bytes in order as they become available, for a file whose
// length is known in advance (an archive hashed while it arrives). Every byte is mixed exactly once:
// bytes short of a whole 64 KiB piece wait in the hasher until the piece is complete or the file
// ends. Result() equals FileHash of the whole file once Add has been given all of its bytes, at
// every length.
class PrefixHasher {
public:
    // A negative length is taken as 0.
    explicit PrefixHasher(std::int64_t length);

    // The next count bytes of the file; false (and nothing taken) when they would pass its end.
    bool Add(const unsigned char* data, std::size_t count);
    // Reads [Position(), upTo) from the open file and adds it; false when the file cannot be read.
    bool AddFromFile(int fd, std::int64_t upTo);

    std::int64_t Length() const { return length_; }
    std::int64_t Position() const { return position_; }
    bool Done() const { return position_ == length_; }
    // The file's hash; meaningful once Done().
    std::uint32_t Result() const;

private:
    void MixPiece(const unsigned char* piece);

    std::int64_t length_;
    std::int64_t position_ = 0;
    std::uint32_t h_;
    std::size_t buffered_ = 0;
    std::unique_ptr<unsigned char[]> buffer_;
};

}  // namespace orvex
