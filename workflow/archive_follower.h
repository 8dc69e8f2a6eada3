// The archive follower: while the archive arrives in pieces it is hashed and unpacked into the
// staging tree as its bytes land; once the transfer has completed, the archive's hash decides
// whether the staged tree is committed into the install folder or discarded. The follower's thread
// and the hasher wait on the piece registry's notifications (PieceWatchGeneration), the archive
// worker on the dialog's (OrvexDlg::WaitUntil); every change they wait for wakes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "down/include/nn_follow.h"
#include "workflow/extract_archive.h"

namespace orvex {

// The archive's extraction and hash while its transfer runs. The archive worker writes
// transferEnded and abandon; hashState and hash tell it the hash's outcome while the follower still
// extracts; the rest is the follower's until the worker has joined it. A pause hands the whole of it,
// follower thread included, from the stopped worker to Continue's. Whoever changes transferEnded,
// abandon, hashState or followerDone wakes the waiters (EndFollower does for abandon).
struct ArchiveOverlap {
    enum HashState : int { kNone = 0, kHashing, kHashed, kUnfollowed };

    ArchiveOverlap() = default;
    ArchiveOverlap(const ArchiveOverlap&) = delete;
    ArchiveOverlap& operator=(const ArchiveOverlap&) = delete;
    ~ArchiveOverlap();

    std::string tempPath;
    std::string installDir;
    std::string baseUrl;
    std::shared_ptr<PieceRanges> before;  // the record on the path before this transfer began
    std::atomic<bool> transferEnded{false};
    std::atomic<bool> abandon{false};
    std::atomic<int> hashState{kNone};
    std::atomic<std::uint32_t> hash{0};
    // The transfer's record the hash and the extraction were taken over: results of an earlier
    // start of the file (it changed on the host at the very end) say nothing of the bytes now there.
    std::mutex hashedLock;                // a later start's hasher may set it while the worker reads
    std::shared_ptr<PieceRanges> hashed;  // set before hashState becomes kHashed
    std::shared_ptr<PieceRanges> extracted;
    bool extractionRan = false;
    int result = kExtractFailed;
    ExtractFailure failure;
    RangeState interrupted = RangeState::kPresent;
    std::atomic<bool> followerDone{false};
    std::jthread follower;  // joined by whoever owns the overlap once abandon or the end lets it go
};

// Two records of the transfer that describe the same bytes (one resumed the other).
bool SameBytes(const std::shared_ptr<PieceRanges>& a, const std::shared_ptr<PieceRanges>& b);

}  // namespace orvex
