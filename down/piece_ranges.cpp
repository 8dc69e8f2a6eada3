/*
 * Lets readers of a file still being fetched in pieces wait until a byte range is on disk. A
 * transfer registers a PieceRanges record under its temporary path, reports per piece the bytes
 * written from the piece's start, and finally ends the record. A waiting reader adds its missing
 * pieces to a wanted list, which the transfer drains with TakeWanted. Each record's mutex and
 * condition variable wake its own readers, while a process-wide generation counter, moved on by
 * registration, End and NotifyPieceWatchers, tells a watcher that some record appeared or ended.
 */
#include "down/piece_ranges.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>

namespace orvex {

struct PieceRanges::Impl {
    std::condition_variable changed;
    std::vector<std::int64_t> written;  // per piece: bytes on disk from its start
    std::vector<std::int64_t> wanted;
    bool ended = false;
    bool stopped = false;
};

namespace {

std::mutex registryMutex;

std::map<std::string, std::shared_ptr<PieceRanges>>& Registry() {
    static std::map<std::string, std::shared_ptr<PieceRanges>> registry;
    return registry;
}

// Every record a transfer registered that is still alive, also once replaced or unregistered: a
// reader may still wait on it. Under registryMutex.
std::vector<std::weak_ptr<PieceRanges>>& Registered() {
    static std::vector<std::weak_ptr<PieceRanges>> registered;
    return registered;
}

// One counter serves all records. A watcher reads the generation, then waits until it differs, so
// a change between the two calls is not lost.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t generation = 0;
};

Watch& TheWatch() {
    static Watch watch;
    return watch;
}

void BumpWatch() {
    Watch& watch = TheWatch();
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        ++watch.generation;
    }
    watch.changed.notify_all();
}

}  // namespace

PieceRanges::PieceRanges(std::int64_t length, std::int64_t pieceSize)
    : length_(length), pieceSize_(std::max<std::int64_t>(pieceSize, 1)), impl_(std::make_shared<Impl>()) {
    // The piece count rounds up: length 10 with piece size 4 gives 3 pieces, the last holding 2
    // bytes. A piece size below 1 is taken as 1.
    impl_->written.assign(static_cast<std::size_t>((length_ + pieceSize_ - 1) / pieceSize_), 0);
}

void PieceRanges::SetWritten(std::int64_t piece, std::int64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (piece < 0 || piece >= static_cast<std::int64_t>(impl_->written.size())) {
            return;
        }
        auto& w = impl_->written[static_cast<std::size_t>(piece)];
        // A count only grows here, so a late or repeated report cannot lower it. Pieces out of
        // range are ignored, and only Clear resets counts.
        w = std::max(w, bytes);
    }
    impl_->changed.notify_all();
}

void PieceRanges::SetDone(std::int64_t piece) {
    // The last piece gets what remains of the file: with length 10 and size 4, piece 2 starts at 8
    // and gets 2.
    const std::int64_t start = piece * pieceSize_;
    SetWritten(piece, std::min(pieceSize_, length_ - start));
}

void PieceRanges::Clear() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fill(impl_->written.begin(), impl_->written.end(), 0);
    }
    impl_->changed.notify_all();
}

bool PieceRanges::Ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->ended;
}

void PieceRanges::End(bool stopped) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        impl_->ended = true;
        impl_->stopped = stopped;
    }
    impl_->changed.notify_all();
    BumpWatch();
}

void PieceRanges::WakeReaders() {
    // Taking the lock orders the wake after any reader's look at its stop condition: a reader either
    // saw the condition already or is waiting and gets the notification.
    { std::lock_guard<std::mutex> lock(mutex_); }
    impl_->changed.notify_all();
}

std::int64_t PieceRanges::BytesPresent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t present = 0;
    for (std::int64_t w : impl_->written) {
        present += w;
    }
    return present;
}

std::int64_t PieceRanges::PresentFrom(std::int64_t offset, std::int64_t limit) const {
    offset = std::clamp<std::int64_t>(offset, 0, length_);
    const std::int64_t end = std::min(length_, offset + std::max<std::int64_t>(limit, 0));
    std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t at = offset;
    // Counts the contiguous bytes from offset. Each step jumps to the written end of the piece
    // holding `at`, and the walk stops at a piece whose written bytes end at or before `at`. With
    // size 4 and written {4, 2}, starting from 1 it reaches 4, then 6, then stops, giving 5.
    while (at < end) {
        const std::int64_t piece = at / pieceSize_;
        const std::int64_t written = piece * pieceSize_ + impl_->written[static_cast<std::size_t>(piece)];
        if (written <= at) {
            break;
        }
        at = std::min(end, written);
    }
    return at - offset;
}

std::vector<std::int64_t> PieceRanges::TakeWanted() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::int64_t> wanted;
    wanted.swap(impl_->wanted);
    return wanted;
}

// The caller holds mutex_. A piece is missing unless its bytes from its start reach the range's
// end within it, even when the range begins mid-piece. A piece already wanted is not listed twice.
void PieceRanges::AskForMissingLocked(std::int64_t offset, std::int64_t end) {
    for (std::int64_t piece = offset / pieceSize_; piece * pieceSize_ < end; ++piece) {
        const std::int64_t start = piece * pieceSize_;
        if (impl_->written[static_cast<std::size_t>(piece)] < std::min(end, start + pieceSize_) - start &&
            std::find(impl_->wanted.begin(), impl_->wanted.end(), piece) == impl_->wanted.end()) {
            impl_->wanted.push_back(piece);
        }
    }
}

// The caller holds mutex_. This applies the same per-piece test as AskForMissingLocked, so the
// pieces asked for are the ones failing here.
bool PieceRanges::PresentLocked(std::int64_t offset, std::int64_t end) const {
    for (std::int64_t piece = offset / pieceSize_; piece * pieceSize_ < end; ++piece) {
        const std::int64_t start = piece * pieceSize_;
        const std::int64_t need = std::min(end, start + pieceSize_) - start;
        if (impl_->written[static_cast<std::size_t>(piece)] < need) {
            return false;
        }
    }
    return true;
}

RangeState PieceRanges::Wait(std::int64_t offset, std::int64_t length, const std::function<bool()>& stop,
                             int timeoutMs) {
    offset = std::clamp<std::int64_t>(offset, 0, length_);
    const std::int64_t end = std::min(length_, offset + std::max<std::int64_t>(length, 0));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(mutex_);
    bool asked = false;
    // The checks run in order: present beats ended, ended beats stop, and the deadline is checked
    // last. A timeoutMs of 0 therefore times out without asking for anything, and a negative one
    // waits with no deadline. Missing pieces are asked for once per call, and each wake, spurious
    // or not, re-checks everything; the stop callback runs under the record's lock.
    for (;;) {
        if (PresentLocked(offset, end)) {
            return RangeState::kPresent;
        }
        if (impl_->ended) {
            return impl_->stopped ? RangeState::kStopped : RangeState::kEnded;
        }
        if (stop && stop()) {
            return RangeState::kStopped;
        }
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) {
            return RangeState::kTimedOut;
        }
        if (!asked) {
            AskForMissingLocked(offset, end);
            asked = true;
        }
        if (timeoutMs < 0) {
            impl_->changed.wait(lock);
        } else {
            impl_->changed.wait_until(lock, deadline);
        }
    }
}

std::shared_ptr<PieceRanges> RegisterPieceRanges(const std::string& tempPath, std::int64_t length,
                                                 std::int64_t pieceSize, bool continues) {
    static std::uint64_t lineages = 0;
    auto ranges = std::make_shared<PieceRanges>(length, pieceSize);
    std::lock_guard<std::mutex> lock(registryMutex);
    std::shared_ptr<PieceRanges>& slot = Registry()[tempPath];
    // A continuing transfer keeps its predecessor's lineage only when the record under the same
    // path has the same length and piece size. Otherwise it draws a new number from the counter,
    // which registryMutex guards.
    ranges->lineage_ =
        continues && slot && slot->Length() == ranges->Length() && slot->PieceSize() == ranges->PieceSize()
            ? slot->Lineage()
            : ++lineages;
    slot = ranges;
    std::vector<std::weak_ptr<PieceRanges>>& registered = Registered();
    registered.erase(std::remove_if(registered.begin(), registered.end(),
                                    [](const std::weak_ptr<PieceRanges>& r) { return r.expired(); }),
                     registered.end());
    registered.push_back(ranges);
    BumpWatch();
    return ranges;
}

// Removes the path's record and ends it as not stopped; a path with no record is ignored. End runs
// after registryMutex is released, so the registry lock is not held while the record's and the
// watch's locks are taken.
void UnregisterPieceRanges(const std::string& tempPath) {
    std::shared_ptr<PieceRanges> ranges;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        auto it = Registry().find(tempPath);
        if (it == Registry().end()) {
            return;
        }
        ranges = std::move(it->second);
        Registry().erase(it);
    }
    // A reader already waiting is told the transfer in pieces is over; End moves the generation on.
    ranges->End(false);
}

std::uint64_t PieceWatchGeneration() {
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    return watch.generation;
}

void WaitPieceWatch(std::uint64_t seen) {
    Watch& watch = TheWatch();
    std::unique_lock<std::mutex> lock(watch.mutex);
    watch.changed.wait(lock, [&watch, seen] { return watch.generation != seen; });
}

// Strong references are gathered under registryMutex and the readers are woken after it is
// released. This keeps each record alive through its wake and takes no record lock under the
// registry's. Woken readers re-run their stop callbacks.
void NotifyPieceWatchers() {
    std::vector<std::shared_ptr<PieceRanges>> live;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        for (const std::weak_ptr<PieceRanges>& record : Registered()) {
            if (std::shared_ptr<PieceRanges> ranges = record.lock()) {
                live.push_back(std::move(ranges));
            }
        }
    }
    for (const std::shared_ptr<PieceRanges>& ranges : live) {
        ranges->WakeReaders();
    }
    BumpWatch();
}

std::shared_ptr<PieceRanges> FindPieceRanges(const std::string& tempPath) {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = Registry().find(tempPath);
    return it == Registry().end() ? nullptr : it->second;
}

RangeState WaitForRange(const std::string& tempPath, std::int64_t offset, std::int64_t length,
                        const std::function<bool()>& stop, int timeoutMs) {
    std::shared_ptr<PieceRanges> ranges;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        auto it = Registry().find(tempPath);
        if (it == Registry().end()) {
            return RangeState::kNotInPieces;
        }
        // The shared_ptr copy keeps the record alive for the whole wait, even if the path is
        // unregistered or replaced meanwhile. A path with no record gives kNotInPieces without
        // waiting.
        ranges = it->second;
    }
    return ranges->Wait(offset, length, stop, timeoutMs);
}

}  // namespace orvex
