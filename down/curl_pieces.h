// A large HTTPS file fetched in pieces over several kept-alive connections. The temporary stays
// "<file>.bv!"; beside it, "<file>.bv!.pieces" records the validator, the piece size, the finished
// pieces and, for each piece in flight, how many of its bytes are written and synced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "down/curl_transfer.h"

namespace orvex {

struct PieceSettings {
    std::int64_t threshold = 16 * 1024 * 1024;  // files at least this long go in pieces
    std::int64_t pieceSize = 4 * 1024 * 1024;
    int connections = 4;
};

// The constants, each replaced by its environment variable when that holds a positive number
// (tests, benches, the demo and the fault matrix): ORVEX_PIECES_THRESHOLD, ORVEX_PIECES_SIZE,
// ORVEX_PIECES_CONNECTIONS.
PieceSettings CurrentPieceSettings();

// "<temporary path>.pieces".
std::string PieceRecordPathFor(const std::string& tempPath);

struct PieceRecord {
    std::int64_t length = 0;
    std::int64_t pieceSize = 0;
    std::string validator;
    std::vector<bool> done;
    std::vector<std::int64_t> inFlight;  // per piece: bytes written and synced (0 for none)

    std::int64_t Pieces() const { return pieceSize > 0 ? (length + pieceSize - 1) / pieceSize : 0; }
    std::int64_t PieceStart(std::int64_t piece) const { return piece * pieceSize; }
    std::int64_t PieceLength(std::int64_t piece) const;
    // Bytes of the file the temporary holds by this record.
    std::int64_t BytesPresent() const;
};

// A piece recorded in flight with its whole length (as earlier builds wrote one whose answer had
// not ended) is read as done.
bool ReadPieceRecord(const std::string& path, PieceRecord& record);
// Written to a new file beside it and renamed over it, so a kill leaves the old or the new record.
bool WritePieceRecord(const std::string& path, const PieceRecord& record);

inline constexpr std::int64_t kNoTemporary = -1;
inline constexpr std::int64_t kPresenceUnknown = -2;

// Bytes of a file of fileLength bytes that its temporary holds. What every reader that wants "how
// much is here" asks:
// - by its piece record when there is one (what it names past the temporary's end is not there);
// - by its length when there is no record and it is shorter than the file: only a transfer on one
//   connection leaves that, and it writes the file from its start;
// - kPresenceUnknown when the temporary is the file's length or longer without a record (a transfer
//   in pieces may have written its last piece first), or the record is broken or of another length;
//   such a temporary is never counted whole by its length. A transfer in pieces writes its record
//   before the temporary can grow, and empties the temporary before it removes the record;
// - kNoTemporary when there is no temporary (or something else than a file at its path).
std::int64_t BytesPresent(const std::string& tempPath, std::int64_t fileLength);

enum class PiecesResult {
    kComplete,       // every piece written and synced
    kFailed,         // no connection could go on; the record keeps what finished
    kStopped,        // the stop flag rose; the record keeps what finished
    kOneConnection,  // the host ignored Range: fetch the file on one connection from its start
};

// Fetches the job's file (job.remoteLength bytes at job.url) in pieces into its temporary, resuming
// from the piece record, or from a temporary without one that is shorter than the file. Reports
// progress through ReportProgress.
PiecesResult FetchInPieces(CurlJob& job, const PieceSettings& settings);

}  // namespace orvex
