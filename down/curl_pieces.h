// A large HTTPS file fetched in pieces over several kept-alive connections. The temporary stays
// "<file>.bv!"; beside it, "<file>.bv!.pieces" (down/piece_record.h) records the validator, the piece
// size, the finished pieces and, for each piece in flight, how many of its bytes are written and
// synced, each with its checksum.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "down/curl_transfer.h"
#include "down/piece_record.h"  // the record, for the callers that read it through this header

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

enum class PiecesResult {
    kComplete,       // every piece written and synced
    kFailed,         // no connection could go on; the record keeps what finished
    kStopped,        // the stop flag rose; the record keeps what finished
    kOneConnection,  // the host ignored Range: fetch the file on one connection from its start
};

// Fetches the job's file (job.remoteLength bytes at job.url) in pieces into its temporary, resuming
// from the piece record (each piece it names is read back and checked first; a bad record is
// dropped with a line on standard error), or from a temporary without one that is shorter than the
// file. An answer that goes on past its range gives its asked bytes and is cut there. Reports
// progress through ReportProgress.
PiecesResult FetchInPieces(CurlJob& job, const PieceSettings& settings);

}  // namespace orvex
