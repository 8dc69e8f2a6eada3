// Following a file the engine fetches, from outside the engine: where its temporary and piece record
// are, how much of it is on disk, and which bytes of a file fetched in pieces are already there, for
// a reader that follows the transfer instead of waiting for its end (the streaming install reads
// the archive through this).
//
// Contract
// - A file is fetched into its temporary ("<file>.bv!", TemporaryPathFor) and renamed once whole.
//   A transfer in pieces keeps its piece record beside it (PieceRecordPathFor).
// - A transfer in pieces registers its temporary's path before the first byte of the file is
//   written, and marks the record ended when it returns (completed, failed or stopped). An ended
//   record stays until the same path is registered again, so a late reader still gets an answer
//   about what the temporary holds.
// - A file large enough for pieces that its host makes come on one connection (it ignores Range)
//   registers too, as a record of one piece written from the file's start, before its first byte;
//   a body that starts again from byte 0 registers a new record (a new lineage).
// - WaitForRange(path, offset, length, stop, timeoutMs) blocks until every byte of
//   [offset, offset + length) (cut at the file's end) has been written to the temporary
//   (kPresent), the transfer ended without them (kEnded), the transfer was stopped or the reader's
//   own stop() held (kStopped; whoever makes it hold calls NotifyPieceWatchers), or timeoutMs passed
//   (kTimedOut; a negative timeout waits without limit). It answers kNotInPieces at once when no transfer
//   was registered for the path: the file is fetched on one connection below the pieces' threshold (its
//   length is what it holds), or not fetched at all.
// - While a reader waits, the pieces holding its missing bytes go to the front of the transfer's
//   queue, in the order asked; a reader never has to wait for the whole file.
// - Bytes reported present are in the temporary's page cache (readable through the file) but may not
//   yet be synced to the disk; a reader that survives a crash must not rely on them.
// - Thread-safe: any number of readers on any threads, alongside the transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvex {

// ---- Where the files are ----

// "<final path>.bv!": the temporary the file is fetched into.
std::string TemporaryPathFor(const std::string& finalPath);
// The temporary of the file `name` fetched into `folder`, spelt as the engine spells it (either
// separator becomes '/', one '/' before the name): the registry below knows a transfer by it.
std::string TemporaryPathIn(const std::string& folder, const std::string& name);
// "<temporary path>.pieces".
std::string PieceRecordPathFor(const std::string& tempPath);

// ---- How much is on disk ----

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
// The bytes are counted as the record claims them; the transfer checks them when it resumes.
std::int64_t BytesPresent(const std::string& tempPath, std::int64_t fileLength);

// The length of the file that the temporary's piece record describes, or -1 when it has no readable
// record (a transfer on one connection, none at all, or a broken record).
std::int64_t RecordedFileLength(const std::string& tempPath);

// ---- A transfer in pieces, as it runs ----

enum class RangeState { kPresent, kEnded, kStopped, kTimedOut, kNotInPieces };

RangeState WaitForRange(const std::string& tempPath, std::int64_t offset, std::int64_t length,
                        const std::function<bool()>& stop = {}, int timeoutMs = -1);

// What one transfer in pieces has written. Readers use the queries and the waits; the transfer's
// side (SetWritten to TakeWanted) is the engine's own.
class PieceRanges {
public:
    PieceRanges(std::int64_t length, std::int64_t pieceSize);

    std::int64_t Length() const { return length_; }
    std::int64_t PieceSize() const { return pieceSize_; }
    // Records of one lineage describe the same bytes: a record registered as continuing the one
    // before it on the path (a resumed transfer that kept the temporary) takes its lineage, any other
    // a new one. What a reader took from one record of the lineage still holds under the next.
    std::uint64_t Lineage() const { return lineage_; }

    // Bytes [piece start, piece start + bytes) of the piece are on disk.
    void SetWritten(std::int64_t piece, std::int64_t bytes);
    void SetDone(std::int64_t piece);
    // Every piece back to nothing (the file restarts from zero).
    void Clear();
    void End(bool stopped);
    // True once End was called: what is present now is all this transfer will write.
    bool Ended() const;
    // How many bytes from offset on, up to limit, are on disk without a gap.
    std::int64_t PresentFrom(std::int64_t offset, std::int64_t limit) const;
    // Bytes on disk in all.
    std::int64_t BytesPresent() const;

    // The pieces waiting readers asked for, oldest request first, each once; the list is emptied.
    std::vector<std::int64_t> TakeWanted();

    // Blocks until every byte of [offset, offset + length) (cut at the file's end) is on disk
    // (kPresent), the record ends without them (kEnded; kStopped when the transfer was stopped),
    // stop() holds (kStopped), or timeoutMs passes (kTimedOut; a negative timeout waits without
    // limit). Nothing wakes on a clock: stop() is asked again whenever the record changes and
    // whenever NotifyPieceWatchers runs, so whoever raises it calls that. It is asked under the
    // record's lock and must not call into the record; an empty stop never holds.
    RangeState Wait(std::int64_t offset, std::int64_t length, const std::function<bool()>& stop = {},
                    int timeoutMs = -1);

private:
    bool PresentLocked(std::int64_t offset, std::int64_t end) const;
    // Puts the pieces of [offset, end) not yet all written on the transfer's wanted list.
    void AskForMissingLocked(std::int64_t offset, std::int64_t end);
    void WakeReaders();
    friend void NotifyPieceWatchers();

    const std::int64_t length_;
    const std::int64_t pieceSize_;
    std::uint64_t lineage_ = 0;
    friend std::shared_ptr<PieceRanges> RegisterPieceRanges(const std::string&, std::int64_t, std::int64_t,
                                                            bool);
    mutable std::mutex mutex_;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The record registered for the path (the transfer in pieces running or last run on it), or null. A
// reader that follows one transfer holds on to its record: when the file restarts from zero (a
// changed file on the host, a new call), a new record replaces it and the old one ends.
std::shared_ptr<PieceRanges> FindPieceRanges(const std::string& tempPath);

// For a reader that follows a transfer: given the record it waited on, which stopped or ended, the
// record that carries on with the same bytes (one of its lineage, a resumed transfer), or null when
// there is none. It may block until it knows.
using PieceRangesSuccessor = std::function<std::shared_ptr<PieceRanges>(const std::shared_ptr<PieceRanges>&)>;

// For a reader that waits for the registry rather than for bytes: the generation counts every
// registration, replacement and unregistration on any path, every End of a record, and every
// NotifyPieceWatchers. The reader takes the generation, looks at what it waits for, and only then
// waits for the generation to move on, so that no change between the look and the wait is lost:
//
//     for (;;) {
//         const std::uint64_t seen = PieceWatchGeneration();
//         if (ready()) break;
//         WaitPieceWatch(seen);
//     }
std::uint64_t PieceWatchGeneration();
// Blocks until the generation is no longer seen.
void WaitPieceWatch(std::uint64_t seen);
// A condition of a reader's own changed (its stop flag, a state it waits on): moves the generation on
// and wakes every reader, also those in PieceRanges::Wait on a record that a transfer registered.
void NotifyPieceWatchers();

}  // namespace orvex
