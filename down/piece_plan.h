// Which piece of a file fetched in pieces goes to which connection, and what each piece holds: plain
// state with no sockets and no files, so that its choices can be tested from tables. The transfer's
// loop (curl_pieces.cpp) asks it, and writes what it says to the temporary and the record.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "down/piece_record.h"

namespace orvex {

class PiecePlan {
public:
    // From a record: its done pieces stay done, a piece in flight goes on from its written bytes.
    explicit PiecePlan(PieceRecord record);

    const PieceRecord& Record() const { return record_; }
    std::int64_t Pieces() const { return record_.Pieces(); }
    std::int64_t PieceStart(std::int64_t piece) const { return record_.PieceStart(piece); }
    std::int64_t PieceLength(std::int64_t piece) const { return record_.PieceLength(piece); }
    // The last byte of the piece in the file.
    std::int64_t PieceEnd(std::int64_t piece) const { return PieceStart(piece) + PieceLength(piece) - 1; }
    bool Done(std::int64_t piece) const { return record_.done[Index(piece)]; }
    // Bytes of the piece written from its start (synced or not).
    std::int64_t Written(std::int64_t piece) const { return written_[Index(piece)]; }
    int Owners(std::int64_t piece) const { return owners_[Index(piece)]; }
    bool Complete() const;
    // Bytes of the file written: done pieces whole, the others as far as written.
    std::int64_t Current() const;

    // The next piece for a free connection: one a reader waits for (the oldest request first; each
    // entry is used up), else the last piece, else the first missing one in file order; -1 when none
    // is left. A piece is free when it is not done and no connection fetches it. A piece whose every
    // byte is written (its answer was not seen to end) is made done on the way and added to
    // madeDone; it is never handed out, since nothing of it is left to ask for.
    std::int64_t Next(std::vector<std::int64_t>& wanted, std::vector<std::int64_t>& madeDone);

    void Take(std::int64_t piece) { ++owners_[Index(piece)]; }
    void Leave(std::int64_t piece) { --owners_[Index(piece)]; }

    // Bytes that continue the piece from its written end: counted and summed.
    void Wrote(std::int64_t piece, const void* data, std::size_t size);
    // A copy of the piece's tail from file offset `from` on, which finished first: the part past the
    // bytes already written, as an offset into the copy (size when none is new). The caller writes
    // that part, then calls Wrote with it.
    std::size_t NewPartOfCopy(std::int64_t piece, std::int64_t from, std::size_t size) const;
    void MarkDone(std::int64_t piece);
    // The first answer's validator, recorded before any of its bytes are written.
    void SetValidator(std::string validator) { record_.validator = std::move(validator); }

    // The record to keep: a piece whose every byte is written is done in it even when its answer has
    // not been seen to end yet ("in flight with all its bytes" is no record a reader takes).
    const PieceRecord& Snapshot();

private:
    static std::size_t Index(std::int64_t piece) { return static_cast<std::size_t>(piece); }
    bool Free(std::int64_t piece) const;

    PieceRecord record_;
    std::vector<std::int64_t> written_;
    std::vector<int> owners_;
};

// One connection's piece as the end-game sees it.
struct Flight {
    bool active = false;
    bool duplicate = false;  // already a second request for another connection's piece
    std::int64_t piece = -1;
    std::int64_t progressed = 0;                // bytes of its range it has brought
    bool allIn = false;                         // every byte of its range has come, only the end is missing
    std::chrono::steady_clock::duration age{};  // since its request
    std::int64_t received = 0;                  // bytes since its request
};

// The end-game: the flight whose piece a free connection should also ask for, or -1. A piece whose
// connection brings under a quarter of the file's mean rate per connection for slowFor is asked for
// again; the one that has brought the least goes first. A piece already fetched twice, or whose bytes
// are all in, is not.
int SlowFlight(const std::vector<Flight>& flights, const PiecePlan& plan, std::int64_t receivedInRun,
               std::chrono::steady_clock::duration runAge, std::chrono::steady_clock::duration slowFor);

}  // namespace orvex
