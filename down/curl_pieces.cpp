#include "down/curl_pieces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "down/curl_global.h"
#include "down/curl_handle.h"
#include "down/curl_options.h"
#include "down/curl_proxy.h"
#include "down/http_parse.h"
#include "down/piece_plan.h"
#include "down/piece_ranges.h"
#include "down/rate_limit.h"
#include "platform/fd_io.h"

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 100;
// The record is rewritten (after a sync of the temporary) at least this often while bytes come.
constexpr auto kRecordEvery = std::chrono::milliseconds(1000);
// A connection that fails this many times in a row without bringing a byte is given up.
constexpr int kConnectionFailures = 3;
// The end-game: a piece whose connection brings under a quarter of the others' mean rate for this
// long is asked for again on a free connection.
constexpr auto kSlowFor = std::chrono::seconds(5);

std::int64_t PositiveEnv(const char* name, std::int64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return (end != nullptr && *end == '\0' && value > 0) ? value : fallback;
}

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// One connection: an easy handle kept for piece after piece, so its connection stays open.
struct Conn {
    CurlHandle easy;
    bool active = false;
    bool dropped = false;
    bool duplicate = false;  // asks again for the tail of a piece another connection is slow on
    int failures = 0;
    std::int64_t piece = -1;
    std::int64_t from = 0;  // asked range, last byte included
    std::int64_t to = 0;
    std::int64_t pos = 0;  // next byte of the file this answer brings
    bool checked = false;
    bool refused = false;
    bool overlong = false;  // the answer went on past the range: cut after its last asked byte
    long status = 0;
    AnswerHead head;
    std::int64_t crFirst = -1, crLast = -1, crTotal = -1;
    std::string range;
    std::string buffer;  // a duplicate's bytes, written only if it finishes first
    Clock::time_point started;
    std::int64_t receivedThisPiece = 0;
    struct Fetcher* owner = nullptr;
};

// Makes the record durable off the transfer loop. A sync of the temporary and the record's rewrite
// take milliseconds to tens of them; on the loop they held every connection, and a connection whose
// piece had just ended waited that long to ask for the next one. A capped host never gives that
// time back (its rate counts from each request's start), so on four connections it added up to
// several percent of the transfer.
class RecordKeeper {
public:
    RecordKeeper(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
        try {
            thread_ = std::thread([this] { Loop(); });
        } catch (const std::system_error&) {
            // No thread to spare: each record is written on the caller's thread, as it comes.
        }
    }
    ~RecordKeeper() { Finish(); }
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;

    // Queues a record to write once the temporary is synced; every byte it names must be written
    // already. A newer record replaces one not yet taken: each names all the older one did.
    void Post(PieceRecord record) {
        if (!thread_.joinable()) {
            std::lock_guard io(io_);
            Save(record);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            pending_ = std::move(record);
        }
        wake_.notify_one();
    }

    // Writes a record now, between the keeper's writes or after them (the validator before the first
    // byte, the last record once the connections are done). It syncs first like every other write:
    // the record may already name pieces still in the cache.
    bool WriteNow(const PieceRecord& record) {
        std::lock_guard io(io_);
        return SyncAndWrite(record);
    }

    bool Failed() const { return failed_.load(std::memory_order_relaxed); }

    // Writes what is queued, then ends the thread.
    void Finish() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void Loop() {
        for (;;) {
            std::optional<PieceRecord> record;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return pending_.has_value() || ending_; });
                if (!pending_) {
                    return;
                }
                record = std::move(pending_);
                pending_.reset();
            }
            std::lock_guard io(io_);
            Save(*record);
        }
    }

    bool SyncAndWrite(const PieceRecord& record) {
        return ::fdatasync(fd_) == 0 && WritePieceRecord(path_, record);
    }

    void Save(const PieceRecord& record) {
        if (!SyncAndWrite(record)) {
            failed_.store(true, std::memory_order_relaxed);
        }
    }

    const int fd_;
    const std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<PieceRecord> pending_;
    bool ending_ = false;
    std::mutex io_;  // one writer of the record at a time
    std::atomic<bool> failed_{false};
    std::thread thread_;  // started once the members above exist
};

struct Fetcher {
    Fetcher(CurlJob& j, const PieceSettings& s, std::string path)
        : job(j), settings(s), recordPath(std::move(path)) {}

    CurlJob& job;
    PieceSettings settings;
    PiecePlan plan{PieceRecord{}};
    std::string recordPath;
    int fd = -1;
    std::shared_ptr<PieceRanges> ranges;
    RecordKeeper* keeper = nullptr;  // while the connections run
    bool rangeIgnored = false;
    bool validatorChanged = false;
    bool lengthChanged = false;    // an answer showed another length than the query's
    std::int64_t hostLength = -1;  // the length that answer named; -1: none named
    bool writeFailed = false;
    bool overlongNoted = false;  // said once per file that a host's answer went past its range
    bool resumed = false;        // the kept record and the temporary's bytes it names were taken as they are
    std::int64_t reported = 0;
    std::int64_t received = 0;  // bytes of checked answers in this run
    Clock::time_point started = Clock::now();
};

void ParseContentRange(std::string_view value, Conn& c) {
    long long first = -1, last = -1, total = -1;
    if (std::sscanf(std::string(value).c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) == 3) {
        c.crFirst = first;
        c.crLast = last;
        c.crTotal = total;
    } else if (std::sscanf(std::string(value).c_str(), "bytes */%lld", &total) == 1) {
        c.crTotal = total;  // a 416 names the length the host has now
    }
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* c = static_cast<Conn*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    NoteHeaderLine(line, c->head);
    if (line.starts_with("HTTP/")) {
        c->crFirst = c->crLast = c->crTotal = -1;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon == 13) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (name == "content-range") {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            ParseContentRange(value, *c);
        }
    }
    return n;
}

// A range inside the length the query gave is not satisfiable, or an answer names another length:
// the file changed on the host. Starting again from zero with the old length would only meet the
// same answers, so the file's attempt ends and the next one measures it again.
void NoteLengthChanged(Fetcher& f, const Conn& c) {
    f.lengthChanged = true;
    f.hostLength = c.crTotal;
}

// The answer must be the asked range of the same file before a byte of it is written.
bool CheckAnswer(Conn& c) {
    Fetcher& f = *c.owner;
    c.status = c.head.status;
    if (c.head.status == 200) {
        f.rangeIgnored = true;
        return false;
    }
    if (c.head.status == 416) {
        NoteLengthChanged(f, c);
        return false;
    }
    if (c.head.status != 206) {
        c.refused = true;
        return false;
    }
    const PieceRecord& record = f.plan.Record();
    if (c.crFirst != c.from || c.crLast != c.to || c.crTotal != record.length) {
        // Another length means another file; another range from the same file is a broken host.
        if (c.crTotal != -1 && c.crTotal != record.length) {
            NoteLengthChanged(f, c);
        }
        c.refused = true;
        return false;
    }
    if (record.validator.empty()) {
        // The first answer names the file: it is recorded before any of its bytes are written.
        if (!c.head.validator.empty()) {
            f.plan.SetValidator(c.head.validator);
            if (!(f.keeper != nullptr ? f.keeper->WriteNow(f.plan.Snapshot())
                                      : WritePieceRecord(f.recordPath, f.plan.Snapshot()))) {
                f.writeFailed = true;
                return false;
            }
        }
    } else if (c.head.validator != record.validator) {
        f.validatorChanged = true;
        return false;
    }
    c.checked = true;
    return true;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* c = static_cast<Conn*>(user);
    const std::size_t n = size * count;
    constexpr auto kFail = static_cast<std::size_t>(-1);
    // Paid before anything else: the bytes have arrived whatever becomes of them. A stop that ends
    // the wait is seen by the loop once this returns.
    RateTake(n, c->owner->job.stop);
    if (!c->checked && !CheckAnswer(*c)) {
        return kFail;
    }
    Fetcher& f = *c->owner;
    std::size_t keep = n;
    if (static_cast<std::int64_t>(n) > c->to + 1 - c->pos) {
        // More than the range asked: the asked bytes are the piece's, the rest is dropped, and the
        // connection ends here (whatever it would bring next starts inside that surplus).
        keep = static_cast<std::size_t>(std::max<std::int64_t>(c->to + 1 - c->pos, 0));
        c->overlong = true;
    }
    if (keep > 0) {
        c->receivedThisPiece += static_cast<std::int64_t>(keep);
        f.received += static_cast<std::int64_t>(keep);
        if (c->duplicate) {
            c->buffer.append(data, keep);
        } else {
            if (!PWriteFully(f.fd, data, keep, c->pos)) {
                f.writeFailed = true;
                return kFail;
            }
            f.plan.Wrote(c->piece, data, keep);
            f.ranges->SetWritten(c->piece, f.plan.Written(c->piece));
        }
        c->pos += static_cast<std::int64_t>(keep);
    }
    return c->overlong ? kFail : n;
}

// Rewrites the record once the bytes it names are synced, on the keeper's thread: the loop goes on
// at once.
void PostProgress(Fetcher& f) {
    f.keeper->Post(f.plan.Snapshot());
}

void Ask(CURLM* multi, Conn& c, std::int64_t piece, std::int64_t from, bool duplicate) {
    Fetcher& f = *c.owner;
    if (from > f.plan.PieceEnd(piece)) {
        return;  // nothing is left to ask: an empty or reversed range is never sent
    }
    c.piece = piece;
    c.from = from;
    c.to = f.plan.PieceEnd(piece);
    c.pos = from;
    c.checked = false;
    c.refused = false;
    c.overlong = false;
    c.duplicate = duplicate;
    c.head = AnswerHead{};
    c.crFirst = c.crLast = c.crTotal = -1;
    c.buffer.clear();
    c.receivedThisPiece = 0;
    c.started = Clock::now();
    c.range = std::to_string(c.from) + "-" + std::to_string(c.to);
    curl_easy_setopt(c.easy.get(), CURLOPT_RANGE, c.range.c_str());
    f.plan.Take(piece);
    c.active = curl_multi_add_handle(multi, c.easy.get()) == CURLM_OK;
    if (!c.active) {
        f.plan.Leave(piece);
        c.dropped = true;
    }
}

void Release(CURLM* multi, Conn& c) {
    if (!c.active) {
        return;
    }
    curl_multi_remove_handle(multi, c.easy.get());
    c.owner->plan.Leave(c.piece);
    c.active = false;
}

// A connection far behind the others whose piece a free connection should also ask for, or null.
Conn* SlowPiece(std::vector<Conn>& conns, const Fetcher& f, Clock::time_point now) {
    std::vector<Flight> flights;
    flights.reserve(conns.size());
    for (const Conn& c : conns) {
        flights.push_back(Flight{c.active, c.duplicate, c.piece, c.pos - c.from, c.pos > c.to,
                                 now - c.started, c.receivedThisPiece});
    }
    const int slow = SlowFlight(flights, f.plan, f.received, now - f.started, kSlowFor);
    return slow >= 0 ? &conns[static_cast<std::size_t>(slow)] : nullptr;
}

struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Every byte the kept record names is read back before it is taken: a write lost to a power cut (the
// temporary is not synced before each record), a piece zeroed in place or another file of the same
// length fails its checksum, and only such pieces are fetched again. False when the temporary cannot
// be read back: nothing of it is taken.
bool CheckKeptPieces(Fetcher& f, PieceRecord& kept, std::int64_t tempLength) {
    const std::string& temp = *f.job.tempPath;
    TrimToTemporary(kept, tempLength);
    std::int64_t failed = 0;
    if (kept.BytesPresent() > 0) {
        FdCloser in{OpenTransferFile(temp, O_RDONLY)};
        failed = in.fd >= 0 ? CheckPieces(in.fd, kept) : -1;
    }
    if (failed < 0) {
        std::fprintf(stderr, "%s, the temporary cannot be read back: fetched from zero\n", temp.c_str());
    } else if (failed > 0) {
        std::fprintf(stderr, "%s, %lld piece(s) did not match the record's checksums: fetched again\n",
                     temp.c_str(), static_cast<long long>(failed));
    }
    // A reader that took bytes under the old record may go on with them only if all still hold.
    f.resumed = failed == 0;
    return failed >= 0;
}

// A record for a file without a usable one. A temporary without a record is taken at its length only
// when it is shorter than the file; a full-length one may hold holes, and so may one beside a record
// that does not fit. False when the temporary cannot be emptied.
bool FreshRecord(const Fetcher& f, bool recordFile, std::int64_t tempLength, PieceRecord& record) {
    const std::string& temp = *f.job.tempPath;
    const auto length = static_cast<std::int64_t>(f.job.remoteLength);
    record = PieceRecord{};
    record.length = length;
    record.pieceSize = f.settings.pieceSize;
    const auto pieces = static_cast<std::size_t>(record.Pieces());
    record.done.assign(pieces, false);
    record.inFlight.assign(pieces, 0);
    record.sums.assign(pieces, 0);
    std::int64_t present = (!recordFile && tempLength < length) ? tempLength : 0;
    for (std::int64_t p = 0; p < record.Pieces(); ++p) {
        const std::int64_t start = record.PieceStart(p);
        const std::int64_t have = std::clamp<std::int64_t>(present - start, 0, record.PieceLength(p));
        record.done[static_cast<std::size_t>(p)] = have == record.PieceLength(p);
        record.inFlight[static_cast<std::size_t>(p)] = have == record.PieceLength(p) ? 0 : have;
    }
    if (present > 0) {
        // Its checksums are taken from the bytes as they are: the validator vouches for them.
        FdCloser in{OpenTransferFile(temp, O_RDONLY)};
        if (in.fd < 0 || !SumPieces(in.fd, record)) {
            present = 0;
            record.done.assign(pieces, false);
            record.inFlight.assign(pieces, 0);
            record.sums.assign(pieces, 0);
        }
    }
    record.validator = present > 0 ? f.job.validator : std::string();
    return present > 0 || ::truncate(temp.c_str(), 0) == 0 || errno == ENOENT;
}

// Starts the record from what the folder holds: the record itself, a temporary shorter than the
// file (its bytes are the file's first ones), or nothing.
bool PrepareRecord(Fetcher& f) {
    const std::string& temp = *f.job.tempPath;
    const auto length = static_cast<std::int64_t>(f.job.remoteLength);
    PieceRecord kept;
    struct stat rs {};
    const bool recordFile = ::lstat(f.recordPath.c_str(), &rs) == 0;
    bool haveRecord = recordFile && ReadPieceRecord(f.recordPath, kept) && kept.length == length;
    struct stat st {};
    const std::int64_t tempLength =
        ::lstat(temp.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    if (recordFile && !haveRecord) {
        std::fprintf(stderr, "%s, the piece record is unreadable or another file's: fetched from zero\n",
                     temp.c_str());
    } else if (haveRecord && tempLength > length) {
        std::fprintf(stderr, "%s, the temporary is longer than its record's file: fetched from zero\n",
                     temp.c_str());
        haveRecord = false;
    }
    if (haveRecord) {
        haveRecord = CheckKeptPieces(f, kept, tempLength);
    }
    PieceRecord record;
    if (haveRecord) {
        record = std::move(kept);
    } else if (!FreshRecord(f, recordFile, tempLength, record)) {
        return false;
    }
    f.plan = PiecePlan(std::move(record));
    // Written before the first byte that could extend the temporary.
    return WritePieceRecord(f.recordPath, f.plan.Record());
}

// The pieces an earlier run kept are on disk before the first request: readers may take them.
void ShowKeptPieces(Fetcher& f) {
    for (std::int64_t p = 0; p < f.plan.Pieces(); ++p) {
        if (f.plan.Written(p) > 0) {
            f.ranges->SetWritten(p, f.plan.Written(p));
        }
    }
    // The pieces kept from an earlier run are no part of this run's speed.
    StartSpeedSamples(f.job, f.plan.Current());
}

// Sets up each connection's easy handle, kept for piece after piece so that its connection stays
// open. False when a handle cannot be made.
bool SetUpConnections(Fetcher& f, CURLM* multi, std::vector<Conn>& conns) {
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(conns.size()));
    // Pieces on separate TCP connections: one shaped connection is what this is here to get around.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    for (Conn& c : conns) {
        c.owner = &f;
        c.easy.reset(curl_easy_init());
        if (!c.easy) {
            return false;
        }
        CURL* h = c.easy.get();
        curl_easy_setopt(h, CURLOPT_URL, f.job.url.c_str());
        ApplyProxy(h, f.job.url);
        SetCommonOptions(h, false);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
    }
    return true;
}

// The curl loop: each free connection asks for the next piece, the answers that ended are taken,
// and the record and the progress are kept up, until every piece is done, the transfer stops or
// fails, or the host turns out to ignore Range.
class PieceLoop {
public:
    PieceLoop(Fetcher& f, CURLM* multi, std::vector<Conn>& conns, RecordKeeper& keeper)
        : f_(f), multi_(multi), conns_(conns), keeper_(keeper), receivedAtSave_(f.received) {}

    PiecesResult Run() {
        for (;;) {
            if (const std::optional<PiecesResult> halt = Halted()) {
                return *halt;
            }
            for (std::int64_t p : f_.ranges->TakeWanted()) {
                wanted_.push_back(p);
            }
            int alive = 0;
            if (StartConnections(alive) == 0) {
                return AllIdle(alive);
            }
            int running = 0;
            if (curl_multi_perform(multi_, &running) != CURLM_OK) {
                return PiecesResult::kFailed;
            }
            const bool freed = HarvestFinished();
            if (f_.writeFailed) {
                return PiecesResult::kFailed;
            }
            if (Clock::now() - lastSave_ >= kRecordEvery && f_.received != receivedAtSave_) {
                Save();
            }
            const std::int64_t current = std::max(f_.reported, f_.plan.Current());
            f_.reported = current;
            if (ReportProgress(f_.job, current) != 0) {
                return PiecesResult::kFailed;
            }
            if (!freed) {
                // A free connection asks for its next piece at once: a capped host counts its rate
                // from each request's start, so time between two pieces is lost for good.
                curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
            }
        }
    }

private:
    // Why the loop ends before it asks for more, or nothing.
    std::optional<PiecesResult> Halted() {
        const CurlJob& job = f_.job;
        if (job.stop != nullptr && job.stop->load(std::memory_order_relaxed) != 0) {
            return PiecesResult::kStopped;
        }
        if (f_.rangeIgnored) {
            return PiecesResult::kOneConnection;
        }
        if (keeper_.Failed()) {
            f_.writeFailed = true;
        }
        if (f_.validatorChanged || f_.lengthChanged || f_.writeFailed) {
            return PiecesResult::kFailed;
        }
        return std::nullopt;
    }

    // Each free connection asks for its piece. Returns how many have a request running; alive
    // counts the connections not given up.
    int StartConnections(int& alive) {
        const auto now = Clock::now();
        int active = 0;
        alive = 0;
        for (Conn& c : conns_) {
            if (c.dropped) {
                continue;
            }
            ++alive;
            if (!c.active) {
                AskNext(c, now);
            }
            active += c.active ? 1 : 0;
        }
        return active;
    }

    // The next piece the plan gives (readers' wants first), else in the end-game a copy of the tail
    // of a piece another connection is slow on, else nothing.
    void AskNext(Conn& c, Clock::time_point now) {
        std::vector<std::int64_t> whole;  // every byte came but the answer was not seen to end
        const std::int64_t p = f_.plan.Next(wanted_, whole);
        for (std::int64_t w : whole) {
            f_.ranges->SetDone(w);
        }
        if (!whole.empty()) {
            PostProgress(f_);
        }
        if (p >= 0) {
            Ask(multi_, c, p, f_.plan.PieceStart(p) + f_.plan.Written(p), false);
        } else if (Conn* slow = SlowPiece(conns_, f_, now); slow != nullptr) {
            Ask(multi_, c, slow->piece, slow->pos, true);
        }
    }

    // No request runs: the file is complete, or nothing is left to ask with.
    PiecesResult AllIdle(int alive) const {
        const bool complete = f_.plan.Complete();
        if (!complete && alive == 0) {
            std::fprintf(stderr, "%s, no connection left for the pieces\n", f_.job.tempPath->c_str());
        }
        return complete ? PiecesResult::kComplete : PiecesResult::kFailed;
    }

    // Takes the answers that ended. True when a connection is free for its next piece.
    bool HarvestFinished() {
        int left = 0;
        bool freed = false;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            Conn* c = nullptr;
            for (Conn& k : conns_) {
                if (k.active && k.easy.get() == msg->easy_handle) {
                    c = &k;
                }
            }
            if (c == nullptr) {
                continue;
            }
            if (!Finished(*c, msg->data.result)) {
                break;
            }
            freed = true;
        }
        return freed;
    }

    // One answer ended; its connection is free afterwards. False when it showed that the file's
    // length changed: the loop ends without looking at the other answers.
    bool Finished(Conn& c, CURLcode rc) {
        // An answer cut after its asked bytes because it went on brought the whole piece.
        const bool ended = rc == CURLE_OK || (c.overlong && rc == CURLE_WRITE_ERROR);
        if (ended && c.checked && c.pos == c.to + 1) {
            if (c.overlong && !f_.overlongNoted) {
                f_.overlongNoted = true;
                std::fprintf(stderr, "%s, the host sent more than the range asked: the rest was dropped\n",
                             f_.job.tempPath->c_str());
            }
            if (c.duplicate) {
                TakeCopy(c);
            }
            if (!f_.writeFailed) {
                CompletePiece(c);
                return true;
            }
        }
        if (!c.checked && c.head.status == 416) {
            NoteLengthChanged(f_, c);  // a 416 without a body never reached the body's check
        }
        if (f_.lengthChanged) {
            return false;
        }
        EndCutAnswer(c, rc);
        return true;
    }

    // The end-game copy finished first: the slow connection's answer ends here, and only the bytes
    // it had not written come from the copy.
    void TakeCopy(Conn& c) {
        ReleaseOthers(c, false);
        const std::size_t skip = f_.plan.NewPartOfCopy(c.piece, c.from, c.buffer.size());
        if (skip < c.buffer.size()) {
            const char* rest = c.buffer.data() + skip;
            const std::size_t restSize = c.buffer.size() - skip;
            if (PWriteFully(f_.fd, rest, restSize, c.from + static_cast<std::int64_t>(skip))) {
                f_.plan.Wrote(c.piece, rest, restSize);
            } else {
                f_.writeFailed = true;
            }
        }
    }

    void CompletePiece(Conn& c) {
        if (!c.duplicate) {
            // The first request for this piece finished before its end-game copy: the copy still
            // running is dropped unread, so no byte of the piece comes from two answers.
            ReleaseOthers(c, true);
        }
        f_.plan.MarkDone(c.piece);
        f_.ranges->SetDone(c.piece);
        c.failures = 0;
        Release(multi_, c);
        // A finished piece is kept as soon as it is synced: a kill loses only pieces in flight, and
        // the ones whose sync had not ended.
        Save();
    }

    // An answer that ended before its piece did (cut, refused, failed): the piece goes on from what
    // was written, and a connection that keeps failing or is refused is given up.
    void EndCutAnswer(Conn& c, CURLcode rc) {
        const bool broughtBytes = c.receivedThisPiece > 0;
        if (!c.checked && c.head.status != 0 && c.head.status != 206) {
            c.refused = true;  // 429, 503 or an error page without a body
        }
        Release(multi_, c);
        if (c.duplicate) {
            return;
        }
        if (broughtBytes && rc != CURLE_OK) {
            c.failures = 0;  // cut short: the piece goes on from what was written
        } else if (++c.failures >= kConnectionFailures || c.refused) {
            // A host that refuses more connections (429, 503, a reset) is not asked again on this
            // one: the file goes on with the connections it has.
            c.dropped = true;
        }
        if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR && !c.overlong) {
            std::fprintf(stderr, "%s, piece %lld: %s\n", f_.job.tempPath->c_str(),
                         static_cast<long long>(c.piece), curl_easy_strerror(rc));
        }
    }

    // Ends the other running requests for c's piece: its end-game copies, or the request it copies.
    void ReleaseOthers(const Conn& c, bool copies) {
        for (Conn& k : conns_) {
            if (&k != &c && k.active && k.piece == c.piece && k.duplicate == copies) {
                Release(multi_, k);
            }
        }
    }

    void Save() {
        PostProgress(f_);
        lastSave_ = Clock::now();
        receivedAtSave_ = f_.received;
    }

    Fetcher& f_;
    CURLM* const multi_;
    std::vector<Conn>& conns_;
    RecordKeeper& keeper_;
    Clock::time_point lastSave_ = Clock::now();
    std::int64_t receivedAtSave_;
    std::vector<std::int64_t> wanted_;  // pieces readers asked for, in the order asked
};

// Ends a run: every request removed and the record's last state written, as far as a sync allows,
// unless the temporary is not to be resumed.
PiecesResult EndRun(Fetcher& f, CURLM* multi, std::vector<Conn>& conns, RecordKeeper& keeper,
                    PiecesResult result) {
    for (Conn& c : conns) {
        Release(multi, c);
    }
    keeper.Finish();
    f.keeper = nullptr;
    if (keeper.Failed()) {
        f.writeFailed = true;
    }
    // What was written and not yet recorded is kept as far as a sync allows.
    if (!f.writeFailed && !f.validatorChanged && !f.rangeIgnored && !f.lengthChanged) {
        if (!keeper.WriteNow(f.plan.Snapshot())) {
            f.writeFailed = true;
        }
    }
    if (f.writeFailed) {
        std::fprintf(stderr, "%s, write error\n", f.job.tempPath->c_str());
        f.job.writeFailed = true;
        return PiecesResult::kFailed;
    }
    f.job.current = f.reported;
    return result;
}

PiecesResult Run(Fetcher& f) {
    ShowKeptPieces(f);
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!multi) {
        return PiecesResult::kFailed;
    }
    std::vector<Conn> conns(
        static_cast<std::size_t>(std::clamp<std::int64_t>(f.settings.connections, 1, f.plan.Pieces())));
    if (!SetUpConnections(f, multi.get(), conns)) {
        return PiecesResult::kFailed;
    }
    RecordKeeper keeper(f.fd, f.recordPath);
    f.keeper = &keeper;
    const PiecesResult result = PieceLoop(f, multi.get(), conns, keeper).Run();
    return EndRun(f, multi.get(), conns, keeper, result);
}

}  // namespace

PieceSettings CurrentPieceSettings() {
    PieceSettings s;
    s.threshold = PositiveEnv("ORVEX_PIECES_THRESHOLD", s.threshold);
    s.pieceSize = PositiveEnv("ORVEX_PIECES_SIZE", s.pieceSize);
    s.connections =
        static_cast<int>(std::min<std::int64_t>(PositiveEnv("ORVEX_PIECES_CONNECTIONS", s.connections), 16));
    return s;
}

PiecesResult FetchInPieces(CurlJob& job, const PieceSettings& given) {
    PieceSettings settings = given;
    if (job.remoteLength > 0) {
        // A piece size so small that the record would name more pieces than it may is raised.
        const auto length = static_cast<std::int64_t>(job.remoteLength);
        settings.pieceSize = std::max(settings.pieceSize, (length + kMaxPieces - 1) / kMaxPieces);
    }
    if (job.tempPath == nullptr || job.remoteLength <= 0 || !CurlGlobalInit()) {
        return PiecesResult::kFailed;
    }
    // A changed file starts again from zero, once per call: a host whose validator keeps changing
    // ends the call instead of looping.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fetcher f(job, settings, PieceRecordPathFor(*job.tempPath));
        if (attempt > 0) {
            // Emptied before its record goes, so that no reader ever finds the old bytes without it.
            job.validator.clear();
            if (::truncate(job.tempPath->c_str(), 0) != 0 && errno != ENOENT) {
                return PiecesResult::kFailed;
            }
            ::unlink(f.recordPath.c_str());
        }
        if (!PrepareRecord(f)) {
            std::fprintf(stderr, "%s, write error\n", job.tempPath->c_str());
            job.writeFailed = true;
            return PiecesResult::kFailed;
        }
        FdCloser out{OpenTransferFile(*job.tempPath, O_WRONLY | O_CREAT)};
        if (out.fd < 0) {
            std::fprintf(stderr, "%s, write error\n", job.tempPath->c_str());
            job.writeFailed = true;
            return PiecesResult::kFailed;
        }
        f.fd = out.fd;
        f.ranges =
            RegisterPieceRanges(*job.tempPath, f.plan.Record().length, f.plan.Record().pieceSize, f.resumed);
        const PiecesResult result = Run(f);
        if (result == PiecesResult::kOneConnection) {
            UnregisterPieceRanges(*job.tempPath);
        } else {
            f.ranges->End(result == PiecesResult::kStopped);
        }
        if (f.lengthChanged) {
            // The next length query measures the file again; nothing of the old one is kept.
            const std::string now = f.hostLength >= 0 ? std::to_string(f.hostLength) : "unknown";
            std::fprintf(stderr,
                         "%s, the file's length changed on the host (%lld, now %s): fetched again from "
                         "zero on the next attempt\n",
                         job.tempPath->c_str(), static_cast<long long>(f.plan.Record().length), now.c_str());
            if (::truncate(job.tempPath->c_str(), 0) != 0 && errno != ENOENT) {
                job.writeFailed = true;
            } else {
                ::unlink(f.recordPath.c_str());
            }
            return PiecesResult::kFailed;
        }
        if (!f.validatorChanged) {
            return result;
        }
        std::fprintf(stderr, "%s, the file changed on the host: fetched again from zero\n",
                     job.tempPath->c_str());
    }
    return PiecesResult::kFailed;
}

}  // namespace orvex
