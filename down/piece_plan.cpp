/*
 * Tracks, per piece of a file fetched in pieces, whether it is done, how many bytes from its start
 * are written and how many connections fetch it, and picks what a free connection asks for next.
 * The constructor rebuilds the written counts from a record. Next, Take and Leave hand pieces out,
 * Wrote and NewPartOfCopy account for arriving bytes, and Snapshot folds the counts back into the
 * record. SlowFlight reads the owner counts to choose a piece worth a second request.
 */
#include "down/piece_plan.h"

#include <algorithm>
#include <utility>

namespace orvex {

// The record's lists are padded to the piece count as not done, with nothing in flight and a zero
// sum. A done piece counts as whole; any other piece resumes from its in-flight bytes.
PiecePlan::PiecePlan(PieceRecord record) : record_(std::move(record)) {
    const auto pieces = static_cast<std::size_t>(Pieces());
    record_.done.resize(pieces, false);
    record_.inFlight.resize(pieces, 0);
    record_.sums.resize(pieces, 0);
    written_.assign(pieces, 0);
    owners_.assign(pieces, 0);
    for (std::int64_t p = 0; p < Pieces(); ++p) {
        written_[Index(p)] = Done(p) ? PieceLength(p) : record_.inFlight[Index(p)];
    }
}

bool PiecePlan::Complete() const {
    return std::all_of(record_.done.begin(), record_.done.end(), [](bool d) { return d; });
}

std::int64_t PiecePlan::Current() const {
    std::int64_t sum = 0;
    for (std::int64_t p = 0; p < Pieces(); ++p) {
        sum += Done(p) ? PieceLength(p) : written_[Index(p)];
    }
    return sum;
}

bool PiecePlan::Free(std::int64_t piece) const {
    return piece >= 0 && piece < Pieces() && !Done(piece) && owners_[Index(piece)] == 0;
}

// Each wanted entry is used up even when its piece is not free. For example, with wanted {5},
// piece 5 owned and the last piece 9 free, the result is 9. A chosen piece that is already fully
// written is made done and the search runs again; it is no longer free, so the loop ends.
std::int64_t PiecePlan::Next(std::vector<std::int64_t>& wanted, std::vector<std::int64_t>& madeDone) {
    for (;;) {
        std::int64_t chosen = -1;
        while (chosen < 0 && !wanted.empty()) {
            const std::int64_t p = wanted.front();
            wanted.erase(wanted.begin());
            chosen = Free(p) ? p : -1;
        }
        if (chosen < 0 && Free(Pieces() - 1)) {
            chosen = Pieces() - 1;
        }
        for (std::int64_t p = 0; chosen < 0 && p < Pieces(); ++p) {
            chosen = Free(p) ? p : -1;
        }
        if (chosen < 0 || written_[Index(chosen)] < PieceLength(chosen)) {
            return chosen;
        }
        MarkDone(chosen);
        madeDone.push_back(chosen);
    }
}

void PiecePlan::Wrote(std::int64_t piece, const void* data, std::size_t size) {
    const std::size_t i = Index(piece);
    // The CRC32C carries on from the piece's previous sum, so it only matches when the bytes
    // arrive in order from the written end.
    record_.sums[i] = Crc32c(record_.sums[i], data, size);
    written_[i] += static_cast<std::int64_t>(size);
}

std::size_t PiecePlan::NewPartOfCopy(std::int64_t piece, std::int64_t from, std::size_t size) const {
    // For a piece starting at 1000 with 300 bytes written, the written end is 1300. A 500-byte
    // copy from 1200 gives 100, so copy bytes 100 to 499 are new. A copy starting at or past 1300
    // gives 0, and one ending before 1300 gives size.
    const std::int64_t have = PieceStart(piece) + written_[Index(piece)];
    return static_cast<std::size_t>(
        std::clamp<std::int64_t>(have - from, 0, static_cast<std::int64_t>(size)));
}

void PiecePlan::MarkDone(std::int64_t piece) {
    record_.done[Index(piece)] = true;
}

const PieceRecord& PiecePlan::Snapshot() {
    for (std::int64_t p = 0; p < Pieces(); ++p) {
        const std::size_t i = Index(p);
        if (!record_.done[i] && written_[i] >= PieceLength(p)) {
            record_.done[i] = true;
        }
        record_.inFlight[i] = record_.done[i] ? 0 : written_[i];
    }
    return record_;
}

int SlowFlight(const std::vector<Flight>& flights, const PiecePlan& plan, std::int64_t receivedInRun,
               std::chrono::steady_clock::duration runAge, std::chrono::steady_clock::duration slowFor) {
    const double runSeconds = std::chrono::duration<double>(runAge).count();
    if (runSeconds <= 0 || flights.empty()) {
        return -1;
    }
    // The others' mean is the file's rate so far per connection, so that a connection left alone at
    // the end is still measured against the ones that finished.
    const double mean = static_cast<double>(receivedInRun) / runSeconds / static_cast<double>(flights.size());
    int slowest = -1;
    for (std::size_t i = 0; i < flights.size(); ++i) {
        const Flight& f = flights[i];
        if (!f.active || f.duplicate || f.allIn || f.age < slowFor || plan.Owners(f.piece) > 1) {
            continue;
        }
        const double seconds = std::chrono::duration<double>(f.age).count();
        const double rate = seconds > 0 ? static_cast<double>(f.received) / seconds : 0;
        // For example, 40 MB in a 10 s run over 4 flights gives a mean of 1 MB/s, so a flight
        // below 256 KB/s qualifies. Among several, the one with the fewest progressed bytes wins.
        if (rate < mean / 4 &&
            (slowest < 0 || f.progressed < flights[static_cast<std::size_t>(slowest)].progressed)) {
            slowest = static_cast<int>(i);
        }
    }
    return slowest;
}

}  // namespace orvex
