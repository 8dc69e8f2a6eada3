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
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "down/curl_global.h"
#include "down/curl_handle.h"
#include "down/curl_options.h"
#include "down/curl_proxy.h"
#include "down/http_parse.h"
#include "down/piece_ranges.h"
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
constexpr const char* kRecordMagic = "orvex-pieces 1";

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
    PieceRecord record;
    std::string recordPath;
    int fd = -1;
    std::vector<std::int64_t> written;  // per piece, bytes written (synced or not)
    std::vector<int> owners;            // per piece, how many connections fetch it
    std::shared_ptr<PieceRanges> ranges;
    RecordKeeper* keeper = nullptr;  // while the connections run
    bool rangeIgnored = false;
    bool validatorChanged = false;
    bool lengthChanged = false;    // an answer showed another length than the query's
    std::int64_t hostLength = -1;  // the length that answer named; -1: none named
    bool writeFailed = false;
    bool resumed = false;  // the kept record and the temporary's bytes it names were taken as they are
    std::int64_t reported = 0;
    std::int64_t received = 0;  // bytes of checked answers in this run
    Clock::time_point started = Clock::now();

    std::int64_t Current() const {
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < written.size(); ++i) {
            sum += record.done[i] ? record.PieceLength(static_cast<std::int64_t>(i)) : written[i];
        }
        return sum;
    }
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
    if (c.crFirst != c.from || c.crLast != c.to || c.crTotal != f.record.length) {
        // Another length means another file; another range from the same file is a broken host.
        if (c.crTotal != -1 && c.crTotal != f.record.length) {
            NoteLengthChanged(f, c);
        }
        c.refused = true;
        return false;
    }
    if (f.record.validator.empty()) {
        // The first answer names the file: it is recorded before any of its bytes are written.
        if (!c.head.validator.empty()) {
            f.record.validator = c.head.validator;
            if (!(f.keeper != nullptr ? f.keeper->WriteNow(f.record)
                                      : WritePieceRecord(f.recordPath, f.record))) {
                f.writeFailed = true;
                return false;
            }
        }
    } else if (c.head.validator != f.record.validator) {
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
    if (!c->checked && !CheckAnswer(*c)) {
        return kFail;
    }
    Fetcher& f = *c->owner;
    if (c->pos + static_cast<std::int64_t>(n) > c->to + 1) {
        return kFail;  // more than the range asked
    }
    c->receivedThisPiece += static_cast<std::int64_t>(n);
    c->owner->received += static_cast<std::int64_t>(n);
    if (c->duplicate) {
        c->buffer.append(data, n);
        c->pos += static_cast<std::int64_t>(n);
        return n;
    }
    if (!PWriteFully(f.fd, data, n, c->pos)) {
        f.writeFailed = true;
        return kFail;
    }
    c->pos += static_cast<std::int64_t>(n);
    const auto piece = static_cast<std::size_t>(c->piece);
    f.written[piece] = c->pos - f.record.PieceStart(c->piece);
    f.ranges->SetWritten(c->piece, f.written[piece]);
    return n;
}

void NoteWritten(Fetcher& f) {
    for (std::size_t i = 0; i < f.written.size(); ++i) {
        // A piece whose every byte is written is done in the record even when its answer has not
        // been seen to end yet: the record is written only once those bytes are synced, and "in
        // flight with all its bytes" is no record a reader takes.
        if (!f.record.done[i] && f.written[i] >= f.record.PieceLength(static_cast<std::int64_t>(i))) {
            f.record.done[i] = true;
        }
        f.record.inFlight[i] = f.record.done[i] ? 0 : f.written[i];
    }
}

// Rewrites the record once the bytes it names are synced, on the keeper's thread: the loop goes on
// at once.
void PostProgress(Fetcher& f) {
    NoteWritten(f);
    f.keeper->Post(f.record);
}

// The next piece for a free connection: one a reader waits for, else the last piece, else the first
// missing one in file order. -1 when none is left.
std::int64_t NextPiece(Fetcher& f, std::vector<std::int64_t>& wanted) {
    const std::int64_t pieces = f.record.Pieces();
    auto free = [&](std::int64_t p) {
        return p >= 0 && p < pieces && !f.record.done[static_cast<std::size_t>(p)] &&
               f.owners[static_cast<std::size_t>(p)] == 0;
    };
    while (!wanted.empty()) {
        const std::int64_t p = wanted.front();
        wanted.erase(wanted.begin());
        if (free(p)) {
            return p;
        }
    }
    if (free(pieces - 1)) {
        return pieces - 1;
    }
    for (std::int64_t p = 0; p < pieces; ++p) {
        if (free(p)) {
            return p;
        }
    }
    return -1;
}

void Ask(CURLM* multi, Conn& c, std::int64_t piece, std::int64_t from, bool duplicate) {
    Fetcher& f = *c.owner;
    c.piece = piece;
    c.from = from;
    c.to = f.record.PieceStart(piece) + f.record.PieceLength(piece) - 1;
    c.pos = from;
    c.checked = false;
    c.refused = false;
    c.duplicate = duplicate;
    c.head = AnswerHead{};
    c.crFirst = c.crLast = c.crTotal = -1;
    c.buffer.clear();
    c.receivedThisPiece = 0;
    c.started = Clock::now();
    c.range = std::to_string(c.from) + "-" + std::to_string(c.to);
    curl_easy_setopt(c.easy.get(), CURLOPT_RANGE, c.range.c_str());
    ++f.owners[static_cast<std::size_t>(piece)];
    c.active = curl_multi_add_handle(multi, c.easy.get()) == CURLM_OK;
    if (!c.active) {
        --f.owners[static_cast<std::size_t>(piece)];
        c.dropped = true;
    }
}

void Release(CURLM* multi, Conn& c) {
    if (!c.active) {
        return;
    }
    curl_multi_remove_handle(multi, c.easy.get());
    --c.owner->owners[static_cast<std::size_t>(c.piece)];
    c.active = false;
}

double Rate(const Conn& c, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - c.started).count();
    return seconds > 0 ? static_cast<double>(c.receivedThisPiece) / seconds : 0;
}

// A connection far behind the others whose piece a free connection should also ask for, or null.
// The others' mean is the file's rate so far per connection, so that a connection left alone at the
// end is still measured against the ones that finished.
Conn* SlowPiece(std::vector<Conn>& conns, const Fetcher& f, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - f.started).count();
    if (seconds <= 0 || conns.empty()) {
        return nullptr;
    }
    const double mean = static_cast<double>(f.received) / seconds / static_cast<double>(conns.size());
    Conn* slowest = nullptr;
    for (Conn& c : conns) {
        if (!c.active || c.duplicate || now - c.started < kSlowFor ||
            f.owners[static_cast<std::size_t>(c.piece)] > 1) {
            continue;
        }
        if (Rate(c, now) < mean / 4 &&
            (slowest == nullptr || c.pos - c.from < slowest->pos - slowest->from)) {
            slowest = &c;
        }
    }
    return slowest;
}

// Bytes the record names beyond the temporary's end are not there (it was cut since).
void TrimToTemporary(PieceRecord& record, std::int64_t tempLength) {
    for (std::int64_t p = 0; p < record.Pieces(); ++p) {
        const auto i = static_cast<std::size_t>(p);
        const std::int64_t start = record.PieceStart(p);
        const std::int64_t claimed = record.done[i] ? record.PieceLength(p) : record.inFlight[i];
        if (start + claimed > tempLength) {
            record.done[i] = false;
            record.inFlight[i] = std::clamp<std::int64_t>(tempLength - start, 0, record.PieceLength(p) - 1);
        }
    }
}

struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Starts the record from what the folder holds: the record itself, a temporary shorter than the
// file (its bytes are the file's first ones), or nothing.
bool PrepareRecord(Fetcher& f) {
    CurlJob& job = f.job;
    const std::string temp = *job.tempPath;
    const auto length = static_cast<std::int64_t>(job.remoteLength);
    PieceRecord kept;
    struct stat rs {};
    const bool recordFile = ::lstat(f.recordPath.c_str(), &rs) == 0;
    const bool haveRecord = recordFile && ReadPieceRecord(f.recordPath, kept) && kept.length == length;
    struct stat st {};
    const std::int64_t tempLength =
        ::lstat(temp.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    if (haveRecord && tempLength <= length) {
        f.record = std::move(kept);
        f.resumed = true;
        TrimToTemporary(f.record, tempLength);
    } else {
        f.record = PieceRecord{};
        f.record.length = length;
        f.record.pieceSize = f.settings.pieceSize;
        f.record.done.assign(static_cast<std::size_t>(f.record.Pieces()), false);
        f.record.inFlight.assign(static_cast<std::size_t>(f.record.Pieces()), 0);
        // A temporary without a record is taken at its length only when it is shorter than the file;
        // a full-length one may hold holes.
        // A record that does not fit the file says the temporary may hold holes too.
        const std::int64_t present = (!recordFile && tempLength < length) ? tempLength : 0;
        f.record.validator = present > 0 ? job.validator : std::string();
        for (std::int64_t p = 0; p < f.record.Pieces(); ++p) {
            const std::int64_t start = f.record.PieceStart(p);
            const std::int64_t have = std::clamp<std::int64_t>(present - start, 0, f.record.PieceLength(p));
            f.record.done[static_cast<std::size_t>(p)] = have == f.record.PieceLength(p);
            f.record.inFlight[static_cast<std::size_t>(p)] = have == f.record.PieceLength(p) ? 0 : have;
        }
        if (present == 0 && ::truncate(temp.c_str(), 0) != 0 && errno != ENOENT) {
            return false;
        }
    }
    // Written before the first byte that could extend the temporary.
    return WritePieceRecord(f.recordPath, f.record);
}

PiecesResult Run(Fetcher& f) {
    CurlJob& job = f.job;
    const std::int64_t pieces = f.record.Pieces();
    f.written.assign(static_cast<std::size_t>(pieces), 0);
    f.owners.assign(static_cast<std::size_t>(pieces), 0);
    for (std::int64_t p = 0; p < pieces; ++p) {
        const auto i = static_cast<std::size_t>(p);
        f.written[i] = f.record.done[i] ? f.record.PieceLength(p) : f.record.inFlight[i];
        if (f.written[i] > 0) {
            f.ranges->SetWritten(p, f.written[i]);
        }
    }
    // The pieces kept from an earlier run are no part of this run's speed.
    StartSpeedSamples(job, f.Current());
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!multi) {
        return PiecesResult::kFailed;
    }
    const int connections = static_cast<int>(std::clamp<std::int64_t>(f.settings.connections, 1, pieces));
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
    // Pieces on separate TCP connections: one shaped connection is what this is here to get around.
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    std::vector<Conn> conns(static_cast<std::size_t>(connections));
    for (Conn& c : conns) {
        c.owner = &f;
        c.easy.reset(curl_easy_init());
        if (!c.easy) {
            return PiecesResult::kFailed;
        }
        CURL* h = c.easy.get();
        curl_easy_setopt(h, CURLOPT_URL, job.url.c_str());
        ApplyProxy(h, job.url);
        SetCommonOptions(h, false);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
    }

    RecordKeeper keeper(f.fd, f.recordPath);
    f.keeper = &keeper;
    auto lastSave = Clock::now();
    std::int64_t receivedAtSave = f.received;
    PiecesResult result = PiecesResult::kFailed;
    std::vector<std::int64_t> wanted;
    for (;;) {
        if (job.stop != nullptr && job.stop->load(std::memory_order_relaxed) != 0) {
            result = PiecesResult::kStopped;
            break;
        }
        if (f.rangeIgnored) {
            result = PiecesResult::kOneConnection;
            break;
        }
        if (keeper.Failed()) {
            f.writeFailed = true;
        }
        if (f.validatorChanged || f.lengthChanged || f.writeFailed) {
            break;
        }
        for (std::int64_t p : f.ranges->TakeWanted()) {
            wanted.push_back(p);
        }
        const auto now = Clock::now();
        int active = 0;
        int alive = 0;
        for (Conn& c : conns) {
            if (c.dropped) {
                continue;
            }
            ++alive;
            if (!c.active) {
                const std::int64_t p = NextPiece(f, wanted);
                if (p >= 0) {
                    Ask(multi.get(), c, p, f.record.PieceStart(p) + f.written[static_cast<std::size_t>(p)],
                        false);
                } else if (Conn* slow = SlowPiece(conns, f, now); slow != nullptr) {
                    Ask(multi.get(), c, slow->piece, slow->pos, true);
                }
            }
            active += c.active ? 1 : 0;
        }
        if (active == 0) {
            const bool complete =
                std::all_of(f.record.done.begin(), f.record.done.end(), [](bool d) { return d; });
            result = complete ? PiecesResult::kComplete : PiecesResult::kFailed;
            if (!complete && alive == 0) {
                std::fprintf(stderr, "%s, no connection left for the pieces\n", job.tempPath->c_str());
            }
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            break;
        }
        int left = 0;
        bool freed = false;  // a connection is free for its next piece
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            Conn* c = nullptr;
            for (Conn& k : conns) {
                if (k.active && k.easy.get() == msg->easy_handle) {
                    c = &k;
                }
            }
            if (c == nullptr) {
                continue;
            }
            const CURLcode rc = msg->data.result;
            const auto piece = static_cast<std::size_t>(c->piece);
            const bool whole = rc == CURLE_OK && c->checked && c->pos == c->to + 1;
            if (whole && c->duplicate) {
                // The copy won: the slow connection's answer ends here, and only the bytes it had
                // not written come from the copy.
                for (Conn& k : conns) {
                    if (&k != c && k.active && k.piece == c->piece && !k.duplicate) {
                        Release(multi.get(), k);
                    }
                }
                const std::int64_t have = f.record.PieceStart(c->piece) + f.written[piece];
                const std::int64_t skip = std::max<std::int64_t>(have - c->from, 0);
                if (skip < static_cast<std::int64_t>(c->buffer.size()) &&
                    !PWriteFully(f.fd, c->buffer.data() + skip,
                                 c->buffer.size() - static_cast<std::size_t>(skip), c->from + skip)) {
                    f.writeFailed = true;
                }
                f.written[piece] = f.record.PieceLength(c->piece);
            }
            if (whole && !f.writeFailed) {
                if (!c->duplicate) {
                    // The first request for this piece finished before its end-game copy: the copy still
                    // running is dropped unread, so no byte of the piece comes from two answers.
                    for (Conn& k : conns) {
                        if (&k != c && k.active && k.piece == c->piece && k.duplicate) {
                            Release(multi.get(), k);
                        }
                    }
                }
                f.record.done[piece] = true;
                f.ranges->SetDone(c->piece);
                c->failures = 0;
                Release(multi.get(), *c);
                freed = true;
                // A finished piece is kept as soon as it is synced: a kill loses only pieces in
                // flight, and the ones whose sync had not ended.
                PostProgress(f);
                lastSave = Clock::now();
                receivedAtSave = f.received;
                continue;
            }
            if (!c->checked && c->head.status == 416) {
                NoteLengthChanged(f, *c);  // a 416 without a body never reached the body's check
            }
            if (f.lengthChanged) {
                break;
            }
            const bool broughtBytes = c->receivedThisPiece > 0;
            if (!c->checked && c->head.status != 0 && c->head.status != 206) {
                c->refused = true;  // 429, 503 or an error page without a body
            }
            Release(multi.get(), *c);
            freed = true;
            if (c->duplicate) {
                continue;
            }
            if (broughtBytes && rc != CURLE_OK) {
                c->failures = 0;  // cut short: the piece goes on from what was written
            } else if (++c->failures >= kConnectionFailures || c->refused) {
                // A host that refuses more connections (429, 503, a reset) is not asked again on this
                // one: the file goes on with the connections it has.
                c->dropped = true;
            }
            if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) {
                std::fprintf(stderr, "%s, piece %lld: %s\n", job.tempPath->c_str(),
                             static_cast<long long>(c->piece), curl_easy_strerror(rc));
            }
        }
        if (f.writeFailed) {
            break;
        }
        if (Clock::now() - lastSave >= kRecordEvery && f.received != receivedAtSave) {
            PostProgress(f);
            lastSave = Clock::now();
            receivedAtSave = f.received;
        }
        const std::int64_t current = std::max(f.reported, f.Current());
        f.reported = current;
        if (ReportProgress(job, current) != 0) {
            break;
        }
        if (!freed) {
            // A free connection asks for its next piece at once: a capped host counts its rate
            // from each request's start, so time between two pieces is lost for good.
            curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
        }
    }
    for (Conn& c : conns) {
        Release(multi.get(), c);
    }
    keeper.Finish();
    f.keeper = nullptr;
    if (keeper.Failed()) {
        f.writeFailed = true;
    }
    // What was written and not yet recorded is kept as far as a sync allows.
    if (!f.writeFailed && !f.validatorChanged && !f.rangeIgnored && !f.lengthChanged) {
        NoteWritten(f);
        if (!keeper.WriteNow(f.record)) {
            f.writeFailed = true;
        }
    }
    if (f.writeFailed) {
        std::fprintf(stderr, "%s, write error\n", job.tempPath->c_str());
        job.writeFailed = true;
        return PiecesResult::kFailed;
    }
    job.current = f.reported;
    return result;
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

std::string PieceRecordPathFor(const std::string& tempPath) {
    return tempPath + ".pieces";
}

std::int64_t PieceRecord::PieceLength(std::int64_t piece) const {
    return std::clamp<std::int64_t>(length - PieceStart(piece), 0, pieceSize);
}

std::int64_t PieceRecord::BytesPresent() const {
    std::int64_t sum = 0;
    for (std::int64_t p = 0; p < Pieces(); ++p) {
        const auto i = static_cast<std::size_t>(p);
        sum += done[i] ? PieceLength(p) : inFlight[i];
    }
    return sum;
}

bool ReadPieceRecord(const std::string& path, PieceRecord& record) {
    const int fd = OpenTransferFile(path, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > (16u << 20)) {
            break;
        }
    }
    ::close(fd);
    std::istringstream in(text);
    std::string line;
    PieceRecord r;
    if (!std::getline(in, line) || line != kRecordMagic) {
        return false;
    }
    bool ended = false;
    std::string bits;
    std::vector<std::pair<std::int64_t, std::int64_t>> flights;
    while (std::getline(in, line)) {
        if (line.starts_with("length ")) {
            r.length = std::strtoll(line.c_str() + 7, nullptr, 10);
        } else if (line.starts_with("piece ")) {
            r.pieceSize = std::strtoll(line.c_str() + 6, nullptr, 10);
        } else if (line.starts_with("validator ")) {
            r.validator = line.substr(10);
        } else if (line.starts_with("done ")) {
            bits = line.substr(5);
        } else if (line.starts_with("flight ")) {
            long long piece = -1, bytes = -1;
            if (std::sscanf(line.c_str() + 7, "%lld %lld", &piece, &bytes) != 2) {
                return false;
            }
            // Checked once the piece count is known to match the done bits: a length and piece size
            // alone may name more pieces than memory holds.
            flights.emplace_back(piece, bytes);
        } else if (line == "end") {
            ended = true;
        }
    }
    if (!ended || r.length < 0 || r.pieceSize <= 0 ||
        r.pieceSize > std::numeric_limits<std::int64_t>::max() - r.length ||
        static_cast<std::int64_t>(bits.size()) != r.Pieces()) {
        return false;
    }
    r.done.assign(bits.size(), false);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] != '0' && bits[i] != '1') {
            return false;
        }
        r.done[i] = bits[i] == '1';
    }
    r.inFlight.assign(bits.size(), 0);
    for (const auto& [piece, bytes] : flights) {
        if (piece < 0 || piece >= r.Pieces() || bytes < 0 || bytes > r.PieceLength(piece)) {
            return false;
        }
        r.inFlight[static_cast<std::size_t>(piece)] = bytes;
    }
    for (std::size_t i = 0; i < bits.size(); ++i) {
        // Earlier builds recorded a piece whose bytes were all written and synced, but whose answer
        // had not ended, as in flight with its whole length: it is done.
        if (r.inFlight[i] == r.PieceLength(static_cast<std::int64_t>(i))) {
            r.done[i] = true;
        }
        if (r.done[i]) {
            r.inFlight[i] = 0;
        }
    }
    record = std::move(r);
    return true;
}

bool WritePieceRecord(const std::string& path, const PieceRecord& record) {
    std::string text = std::string(kRecordMagic) + "\n";
    text += "length " + std::to_string(record.length) + "\n";
    text += "piece " + std::to_string(record.pieceSize) + "\n";
    text += "validator " + record.validator + "\n";
    text += "done ";
    for (bool d : record.done) {
        text += d ? '1' : '0';
    }
    text += "\n";
    for (std::size_t i = 0; i < record.inFlight.size(); ++i) {
        if (record.inFlight[i] > 0 && !record.done[i]) {
            text += "flight " + std::to_string(i) + " " + std::to_string(record.inFlight[i]) + "\n";
        }
    }
    text += "end\n";
    const std::string fresh = path + ".new";
    if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    FdCloser out{OpenTransferFile(fresh, O_WRONLY | O_CREAT | O_EXCL)};
    if (out.fd < 0 || !WriteFully(out.fd, text.data(), text.size()) || ::fdatasync(out.fd) != 0) {
        return false;
    }
    return std::rename(fresh.c_str(), path.c_str()) == 0;
}

std::int64_t BytesPresent(const std::string& tempPath, std::int64_t fileLength) {
    struct stat st {};
    if (::lstat(tempPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return kNoTemporary;
    }
    const auto tempLength = static_cast<std::int64_t>(st.st_size);
    const std::string recordPath = PieceRecordPathFor(tempPath);
    struct stat rs {};
    if (::lstat(recordPath.c_str(), &rs) == 0) {
        // A record is replaced whole by a rename, so one that cannot be read is broken, not half
        // written; and one of another length is another file's: the transfer starts over either way.
        PieceRecord record;
        if (!ReadPieceRecord(recordPath, record) || record.length != fileLength) {
            return kPresenceUnknown;
        }
        TrimToTemporary(record, tempLength);
        return record.BytesPresent();
    }
    // Without a record only a temporary shorter than the file says what it holds: the one-connection
    // transfer writes it from its start. One of the file's length (or longer) may be a transfer in
    // pieces whose holes nothing describes.
    return tempLength < fileLength ? tempLength : kPresenceUnknown;
}

PiecesResult FetchInPieces(CurlJob& job, const PieceSettings& settings) {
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
        f.ranges = RegisterPieceRanges(*job.tempPath, f.record.length, f.record.pieceSize, f.resumed);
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
                         job.tempPath->c_str(), static_cast<long long>(f.record.length), now.c_str());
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
