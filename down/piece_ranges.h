// The transfer's side of the piece registry that readers follow through down/include/nn_follow.h
// (its contract is there): a transfer in pieces registers its record here and unregisters a file
// that turned out to need one connection.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <cstdint>
#include <memory>
#include <string>

#include "down/include/nn_follow.h"

namespace orvex {

// Forgets the path: a file that turned out to need one connection is not followed in pieces.
void UnregisterPieceRanges(const std::string& tempPath);

// Registers a transfer in pieces for the path, replacing an ended one. continues: the temporary still
// holds every byte the record before it named, unchanged (the transfer resumes it under the same
// validator); the new record then joins that record's lineage when length and piece size agree.
std::shared_ptr<PieceRanges> RegisterPieceRanges(const std::string& tempPath, std::int64_t length,
                                                 std::int64_t pieceSize, bool continues = false);

}  // namespace orvex
