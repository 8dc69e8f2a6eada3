// The installer's 32-bit content hash: SuperFastHash with the length as initial value, applied to
// whole files in 64 KiB pieces. The release list carries this hash for every file.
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
// bytes. length is taken as a signed 32-bit value, as FileHash takes a file's length.
std::uint32_t HashBytes(const unsigned char* data, std::size_t length);

// The content hash of the file at path; 0 when it cannot be opened or read to its end. A file of
// 2 GiB or more (its length negative as a signed 32-bit value) hashes to that length: the release
// list cannot describe such files, so no hash is worth reading them for.
std::uint32_t FileHash(const char* path);
inline std::uint32_t FileHash(const std::string& path) {
    return FileHash(path.c_str());
}

// The file hash taken over a file's bytes in order as they become available, for a file whose
// length is known in advance (an archive hashed while it arrives). Every byte is mixed exactly once:
// bytes short of a whole 64 KiB piece wait in the hasher until the piece is complete or the file
// ends. Result() equals FileHash of the whole file once Add has been given all of its bytes.
class PrefixHasher {
public:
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
