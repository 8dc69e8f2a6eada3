// The record kept beside a file fetched in pieces: "<file>.bv!.pieces" names the validator, the piece
// size, the finished pieces with the checksum of each, and for each piece in flight how many of its
// bytes are written and their checksum. A resume reads every byte the record names back and checks
// it, so neither a lost write nor a changed temporary is taken for the file.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "down/include/nn_follow.h"  // the record's path, and what a reader counts as present

namespace orvex {

// CRC-32C (Castagnoli): the processor's instruction where it has one (x86-64 with SSE 4.2), else
// slicing-by-8 tables. Continues from an earlier value: Crc32c(Crc32c(0, a), b) is the checksum of a
// followed by b; 0 is the checksum of nothing.
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size);
// The tables alone, the same values on any processor.
std::uint32_t Crc32cTable(std::uint32_t crc, const void* data, std::size_t size);

struct PieceRecord {
    std::int64_t length = 0;
    std::int64_t pieceSize = 0;
    std::string validator;
    std::vector<bool> done;
    std::vector<std::int64_t> inFlight;  // per piece: bytes written and synced (0 for none)
    // Per piece: the checksum of the whole piece when done, of its first inFlight bytes when in
    // flight, 0 otherwise. Shorter than the pieces (a caller that fills none): the rest are 0.
    std::vector<std::uint32_t> sums;

    std::int64_t Pieces() const { return pieceSize > 0 ? (length + pieceSize - 1) / pieceSize : 0; }
    std::int64_t PieceStart(std::int64_t piece) const { return piece * pieceSize; }
    std::int64_t PieceLength(std::int64_t piece) const;
    std::uint32_t Sum(std::int64_t piece) const;
    // Bytes of the file the temporary holds by this record (as claimed, not checked).
    std::int64_t BytesPresent() const;
};

// A record has at most this many pieces; a transfer raises its piece size to stay within it.
inline constexpr std::int64_t kMaxPieces = std::int64_t{1} << 20;

// False for a record that is missing, unreadable, of another format (older records carried no
// checksums) or inconsistent in any way (impossible sizes, pieces beyond the length, a piece both
// done and in flight or in flight twice, a done piece without its checksum): such a record names
// nothing that can be trusted. Never throws.
bool ReadPieceRecord(const std::string& path, PieceRecord& record);
// Written to a new file beside it and renamed over it, so a kill leaves the old or the new record.
bool WritePieceRecord(const std::string& path, const PieceRecord& record);

// Bytes the record names beyond the temporary's end are not there (it was cut since).
void TrimToTemporary(PieceRecord& record, std::int64_t tempLength);

// Reads back every byte the record names from the temporary open as fd and checks it against its
// checksum: a done piece that fails is no longer done, a piece in flight that fails starts from its
// first byte again. Returns how many pieces failed, or -1 when the temporary could not be read
// (then nothing in it is taken).
std::int64_t CheckPieces(int fd, PieceRecord& record);
// Sets the checksum of every piece from the bytes the record names, as they are in the temporary
// (bytes vouched for another way). False when they cannot be read.
bool SumPieces(int fd, PieceRecord& record);

}  // namespace orvex
