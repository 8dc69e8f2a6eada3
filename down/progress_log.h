// The progress log: a file beside the target ("<target>.dat") that records every block of a block
// task, so that a later run resumes where the last one stopped.
//
// Format (little-endian, no padding): a 4-byte body length (file length - 4), a 4-byte record
// count, then one record per block in block order:
//   status(4) protocol(4) file id(4) connection id(4) record offset(4)
//   start(8) length(8) done(8)            64-bit values as low half, then high half
//   host\0 path\0 user\0 password\0        NUL-terminated texts
//   port(4) chunk size(4)
// so a record is 56 bytes plus the lengths of its four texts.
//
// After the records, still inside the body, comes the check trailer: the tag "OXCK", the count
// again, then one 40-byte slot per block in block order:
//   head length(8) head hash(8) tail end(8) tail length(8) tail hash(8)
// (see BlockCheck). A log without it (written before the trailer existed) still loads, and a
// reader that stops after the records loses nothing it relies on.
//
// Every read and write of any task's log happens under the engine's log-file lock.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "down/block_conn.h"

namespace orvex {

using BlockList = std::vector<std::unique_ptr<BlockConn>>;

// One open progress log, shared by the blocks of one task.
class ProgressLog {
public:
    ProgressLog(int fd, std::vector<BlockConn*> blocks);
    // Closes the file. Destroy it before the blocks, once no block thread runs.
    ~ProgressLog();
    ProgressLog(const ProgressLog&) = delete;
    ProgressLog& operator=(const ProgressLog&) = delete;

    // Rewrites one block's record in place. Takes the log-file lock.
    bool SaveRecord(BlockConn& conn);
    // Stores the block's new check, then rewrites its record and its check slot in place. Takes the
    // log-file lock.
    bool SaveRecord(BlockConn& conn, const BlockCheck& check);
    // Writes every record again; takes the log-file lock.
    bool RewriteAll();
    // Writes every record again at fresh offsets and cuts the file to its new length. The caller
    // holds the log-file lock.
    bool RewriteAllLocked();

private:
    int fd_;
    std::vector<BlockConn*> blocks_;
};

// How much of a block's start and of its latest chunk the check samples cover.
inline constexpr std::int64_t kHeadCheckBytes = 65536;
inline constexpr std::int64_t kTailCheckBytes = 4096;

// The hash the checks keep (64-bit FNV-1a).
std::uint64_t CheckHash(const char* data, std::size_t size);

// The bytes of one block's record placed at `offset`.
std::string SerializeBlockRecord(const BlockConn& conn, std::int32_t offset);
// The bytes of one block's check slot.
std::string SerializeBlockCheck(const BlockCheck& check);
// The whole file for these blocks with its check trailer; stores each record's position in
// `offsets` and each check slot's in `checkOffsets` when given.
std::string SerializeProgressLog(const std::vector<BlockConn*>& blocks, std::vector<std::int32_t>* offsets,
                                 std::vector<std::int32_t>* checkOffsets = nullptr);
// Parses a whole log file. False for a broken log: body length 0 or past the end of the bytes, a
// count of 0 or less, records (or their texts) that run past the body, or a check trailer whose
// count differs from the records' or whose slots run past the body. Bytes after the records that
// do not start with the trailer's tag are not read. `hasChecks` (when given) tells whether the log
// had the trailer.
bool ParseProgressLog(std::string_view file, BlockList* blocks, bool* hasChecks = nullptr);

// True when the loaded blocks describe a file of `size` bytes: contiguous from 0 to the end, each
// with 0 <= done <= length. Any values a log holds are safe here.
bool BlocksCoverFile(const BlockList& blocks, std::int64_t size);

// Creates "<targetPath>.dat" for `blocks`, replacing any old file. On success every block points at
// the new log and knows its record's position; on failure no block has a log.
bool createlog(const std::string& targetPath, const BlockList& blocks, std::unique_ptr<ProgressLog>* log);
// Reads "<targetPath>.dat" back into new blocks that point at the opened log. A log that cannot be
// opened or parsed counts as absent: false, nothing returned.
bool loadlog(const std::string& targetPath, BlockList* blocks, std::unique_ptr<ProgressLog>* log);
// Rewrites the block's record after a chunk reached the target; true when the block has no log.
bool SaveBlockRecord(BlockConn& conn);
// The same after `size` bytes at `data` were written to the target and counted in conn.done: the
// block's tail check becomes the last of those bytes, and its head check is taken (read back from
// conn.outputFd) once the block holds enough bytes for it.
bool SaveBlockProgress(BlockConn& conn, const char* data, std::size_t size);
// True when the target (open for reading as targetFd) still holds the bytes every check sample of
// the blocks describes. `unchecked` (when given) tells whether some block claims bytes that no
// sample covers.
bool TargetMatchesChecks(int targetFd, const BlockList& blocks, bool* unchecked);
// Gives a block another source (redirect, or a move to a faster mirror). Its record may change
// length, so the whole log is written again under the lock and stays consistent.
bool ChangeBlockSource(BlockConn& conn, const BlockSource& source);

}  // namespace orvex
