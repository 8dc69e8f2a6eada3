/*
 * Keeps a binary log beside the target (the target path plus ".dat") of every block connection:
 * its status, source, byte range and bytes done, then a tagged section of head and tail sample
 * hashes per block. SerializeProgressLog lays out the whole file and reports where each block's
 * record and check slot begin. ProgressLog then overwrites single records in place at those
 * offsets, under LogFileLock, as blocks progress, and rewrites the whole file when a source
 * changes. createlog starts a fresh log and loadlog parses an existing one; BlocksCoverFile and
 * TargetMatchesChecks test a loaded log against the file's size and the target's bytes.
 */
#include "down/progress_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "down/engine.h"
#include "platform/fd_io.h"

namespace orvex {
namespace {

// Five 32-bit fields, three 64-bit fields and two more 32-bit fields (52 bytes), plus the four
// text NULs; used only to reserve space.
constexpr std::size_t kFixedRecordBytes = 56;
// Marks where the check section begins; a log whose body lacks it still parses, with hasChecks
// false.
constexpr char kCheckTag[4] = {'O', 'X', 'C', 'K'};
// Five 64-bit fields per block.
constexpr std::size_t kCheckSlotBytes = 40;
// The most one record can take: the fixed fields and the four texts at their limits with NULs.
constexpr std::size_t kMaxRecordBytes = 10244;

// Low byte first whatever the host's byte order, so a log reads the same on any machine.
void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

// The two's-complement bits, low word first; Reader::I64 joins them back in the same order.
void PutI64(std::string& out, std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    PutU32(out, static_cast<std::uint32_t>(u & 0xffffffffu));
    PutU32(out, static_cast<std::uint32_t>(u >> 32));
}

// Always ends with a NUL so Reader::Text can find the end, and never writes more than limit
// characters, which Reader::Text also refuses, so every written text reads back. For example,
// "ab\0c" with limit 10 is written as "ab\0".
void PutText(std::string& out, const std::string& text, std::size_t limit) {
    // Texts are cut at their first NUL and their limit, as the fixed fields they came from were.
    std::size_t n = std::min({text.size(), limit, std::strlen(text.c_str())});
    out.append(text.data(), n);
    out.push_back('\0');
}

// A cursor over the bytes; a read that lacks room fails without moving it.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool U32(std::uint32_t* v) {
        // pos_ never passes the end, so this subtraction cannot wrap.
        if (bytes_.size() - pos_ < 4) {
            return false;
        }
        std::uint32_t r = 0;
        for (int i = 0; i < 4; ++i) {
            r |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
        }
        pos_ += 4;
        *v = r;
        return true;
    }
    bool I32(std::int32_t* v) {
        std::uint32_t u = 0;
        if (!U32(&u)) {
            return false;
        }
        *v = static_cast<std::int32_t>(u);
        return true;
    }
    bool I64(std::int64_t* v) {
        std::uint32_t lo = 0;
        std::uint32_t hi = 0;
        if (!U32(&lo) || !U32(&hi)) {
            return false;
        }
        *v = static_cast<std::int64_t>((static_cast<std::uint64_t>(hi) << 32) | lo);
        return true;
    }
    // The limit counts characters without the NUL; a text with no NUL before the end fails.
    bool Text(std::string* out, std::size_t limit) {
        std::size_t end = bytes_.find('\0', pos_);
        if (end == std::string_view::npos || end - pos_ > limit) {
            return false;
        }
        out->assign(bytes_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return true;
    }
    std::size_t pos() const { return pos_; }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

bool WriteAllAt(int fd, const std::string& bytes, off_t offset) {
    return PWriteFully(fd, bytes.data(), bytes.size(), offset);
}

// Opens a log file for this process alone, as the file's exclusive sharing mode asked; a link
// planted in its place is refused, never followed.
int OpenExclusive(const std::string& path, bool create) {
    int fd = OpenOwnFile(path, O_RDWR, create);
    if (fd < 0) {
        return -1;
    }
    // Non-blocking, so a log another process holds fails at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Borrowed pointers: the list keeps owning the blocks.
std::vector<BlockConn*> Pointers(const BlockList& blocks) {
    std::vector<BlockConn*> out;
    out.reserve(blocks.size());
    for (const auto& b : blocks) {
        out.push_back(b.get());
    }
    return out;
}

}  // namespace

// The offset field is written as given; the parser ignores it and uses the record's real position.
std::string SerializeBlockRecord(const BlockConn& conn, std::int32_t offset) {
    std::string out;
    out.reserve(kFixedRecordBytes + conn.source.host.size() + conn.source.path.size() + 8);
    PutU32(out, static_cast<std::uint32_t>(conn.status.load()));
    PutU32(out, static_cast<std::uint32_t>(conn.source.protocol));
    PutU32(out, static_cast<std::uint32_t>(conn.fileId));
    PutU32(out, static_cast<std::uint32_t>(conn.connId));
    PutU32(out, static_cast<std::uint32_t>(offset));
    PutI64(out, conn.start);
    PutI64(out, conn.length);
    PutI64(out, conn.done.load());
    PutText(out, conn.source.host, kMaxHostChars);
    PutText(out, conn.source.path, kMaxPathChars);
    PutText(out, conn.source.user, kMaxLoginChars);
    // A password taken from the URL is stored empty.
    PutText(out, conn.source.passwordFromUrl ? std::string() : conn.source.password, kMaxLoginChars);
    PutU32(out, static_cast<std::uint32_t>(conn.source.port));
    PutU32(out, static_cast<std::uint32_t>(conn.chunkSize));
    return out;
}

// Each byte is xored in, then the value multiplied, so byte order matters; no bytes give the
// starting constant.
std::uint64_t CheckHash(const char* data, std::size_t size) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// Hashes are stored by their bit pattern through the signed writer.
std::string SerializeBlockCheck(const BlockCheck& check) {
    std::string out;
    out.reserve(kCheckSlotBytes);
    PutI64(out, check.headLength);
    PutI64(out, static_cast<std::int64_t>(check.headHash));
    PutI64(out, check.tailEnd);
    PutI64(out, check.tailLength);
    PutI64(out, static_cast<std::int64_t>(check.tailHash));
    return out;
}

// Layout: body length, block count, the records, the tag, the count again, the check slots.
// Offsets count from the file's start so later in-place writes land on each record.
std::string SerializeProgressLog(const std::vector<BlockConn*>& blocks, std::vector<std::int32_t>* offsets,
                                 std::vector<std::int32_t>* checkOffsets) {
    std::string out;
    PutU32(out, 0);  // body length, filled in below
    PutU32(out, static_cast<std::uint32_t>(blocks.size()));
    if (offsets != nullptr) {
        offsets->clear();
    }
    if (checkOffsets != nullptr) {
        checkOffsets->clear();
    }
    for (const BlockConn* b : blocks) {
        auto offset = static_cast<std::int32_t>(out.size());
        if (offsets != nullptr) {
            offsets->push_back(offset);
        }
        out += SerializeBlockRecord(*b, offset);
    }
    out.append(kCheckTag, sizeof kCheckTag);
    PutU32(out, static_cast<std::uint32_t>(blocks.size()));
    for (const BlockConn* b : blocks) {
        if (checkOffsets != nullptr) {
            checkOffsets->push_back(static_cast<std::int32_t>(out.size()));
        }
        out += SerializeBlockCheck(b->check);
    }
    std::string length;
    // The body length leaves out its own four bytes.
    PutU32(length, static_cast<std::uint32_t>(out.size() - 4));
    out.replace(0, 4, length);
    return out;
}

bool ParseProgressLog(std::string_view file, BlockList* blocks, bool* hasChecks) {
    Reader head(file);
    std::uint32_t bodyLength = 0;
    // On a file under four bytes U32 fails first, so file.size() - 4 is never reached with a wrap.
    if (!head.U32(&bodyLength) || bodyLength == 0 || bodyLength > file.size() - 4) {
        return false;
    }
    // Record offsets count from the start of the file, so parse the file cut to its body's end.
    Reader r(file.substr(0, 4 + static_cast<std::size_t>(bodyLength)));
    // This re-reads the body length; only the count matters here.
    std::uint32_t skip = 0;
    std::int32_t count = 0;
    // A log with no blocks is rejected.
    if (!r.U32(&skip) || !r.I32(&count) || count <= 0) {
        return false;
    }
    BlockList parsed;
    for (std::int32_t i = 0; i < count; ++i) {
        auto conn = std::make_unique<BlockConn>();
        // A record's place is where it lies; the offset field only ever repeats it.
        const auto at = static_cast<std::int32_t>(r.pos());
        std::int32_t status = 0;
        std::int32_t storedOffset = 0;
        std::int64_t done = 0;
        if (!r.I32(&status) || !r.I32(&conn->source.protocol) || !r.I32(&conn->fileId) ||
            !r.I32(&conn->connId) || !r.I32(&storedOffset) || !r.I64(&conn->start) || !r.I64(&conn->length) ||
            !r.I64(&done) || !r.Text(&conn->source.host, kMaxHostChars) ||
            !r.Text(&conn->source.path, kMaxPathChars) || !r.Text(&conn->source.user, kMaxLoginChars) ||
            !r.Text(&conn->source.password, kMaxLoginChars) || !r.I32(&conn->source.port) ||
            !r.I32(&conn->chunkSize)) {
            return false;
        }
        conn->status = status;
        conn->done = done;
        conn->logOffset = at;
        parsed.push_back(std::move(conn));
    }
    // Whatever follows the last record up to the body's end; bytes past the body are never looked
    // at.
    const std::string_view rest = file.substr(r.pos(), 4 + static_cast<std::size_t>(bodyLength) - r.pos());
    const bool tagged = rest.size() >= sizeof kCheckTag &&
                        rest.compare(0, sizeof kCheckTag, std::string_view(kCheckTag, sizeof kCheckTag)) == 0;
    if (tagged) {
        Reader c(rest.substr(sizeof kCheckTag));
        std::int32_t checkCount = 0;
        // The check section must have exactly one slot per record.
        if (!c.I32(&checkCount) || checkCount != count) {
            return false;
        }
        for (std::int32_t i = 0; i < count; ++i) {
            BlockCheck& check = parsed[static_cast<std::size_t>(i)]->check;
            std::int64_t headHash = 0;
            std::int64_t tailHash = 0;
            // The slot's position in the whole file: where the check section began, past the tag,
            // plus the cursor.
            const auto at = static_cast<std::int32_t>(r.pos() + sizeof kCheckTag + c.pos());
            if (!c.I64(&check.headLength) || !c.I64(&headHash) || !c.I64(&check.tailEnd) ||
                !c.I64(&check.tailLength) || !c.I64(&tailHash)) {
                return false;
            }
            check.headHash = static_cast<std::uint64_t>(headHash);
            check.tailHash = static_cast<std::uint64_t>(tailHash);
            parsed[static_cast<std::size_t>(i)]->checkOffset = at;
        }
    }
    if (hasChecks != nullptr) {
        *hasChecks = tagged;
    }
    *blocks = std::move(parsed);
    return true;
}

// The blocks must tile [0, size) in list order, with no gap or overlap, each with 0 <= done <=
// length. For size 100, blocks (0,60) and (60,40) pass; (0,60) and (50,50) fail at the second
// start. An empty list passes only for size 0.
bool BlocksCoverFile(const BlockList& blocks, std::int64_t size) {
    std::int64_t next = 0;
    for (const auto& b : blocks) {
        // The length is checked against what is left of the file before it is added, so no sum of
        // a log's values can overflow.
        if (b->start != next || b->length < 0 || b->length > size - next || b->done < 0 ||
            b->done > b->length) {
            return false;
        }
        next += b->length;
    }
    return next == size;
}

// The log registers itself in each block, which is how SaveBlockRecord finds it; the blocks are
// not owned.
ProgressLog::ProgressLog(int fd, std::vector<BlockConn*> blocks) : fd_(fd), blocks_(std::move(blocks)) {
    for (BlockConn* b : blocks_) {
        b->log = this;
    }
}

// Closing the descriptor also drops the flock.
ProgressLog::~ProgressLog() {
    ::close(fd_);
}

bool ProgressLog::SaveRecord(BlockConn& conn) {
    std::lock_guard<std::mutex> guard(LogFileLock());
    // Offset 0 is the body length field, so no record can lie there: 0 or less means the block has
    // no place in the file.
    if (conn.logOffset <= 0) {
        return false;
    }
    // An in-place write keeps the record's size only while its texts stay as last laid out;
    // ChangeBlockSource rewrites the whole file instead.
    std::string record = SerializeBlockRecord(conn, conn.logOffset);
    if (record.size() > kMaxRecordBytes) {
        return false;
    }
    return WriteAllAt(fd_, record, conn.logOffset);
}

bool ProgressLog::SaveRecord(BlockConn& conn, const BlockCheck& check) {
    std::lock_guard<std::mutex> guard(LogFileLock());
    // The new check is kept in the block even when it cannot be written.
    conn.check = check;
    if (conn.logOffset <= 0) {
        return false;
    }
    std::string record = SerializeBlockRecord(conn, conn.logOffset);
    if (record.size() > kMaxRecordBytes || !WriteAllAt(fd_, record, conn.logOffset)) {
        return false;
    }
    // The check goes after the record: a run cut between the two leaves a check of fewer bytes,
    // which the record still claims.
    return conn.checkOffset <= 0 || WriteAllAt(fd_, SerializeBlockCheck(check), conn.checkOffset);
}

bool ProgressLog::RewriteAll() {
    std::lock_guard<std::mutex> guard(LogFileLock());
    return RewriteAllLocked();
}

// The caller holds LogFileLock. Offsets are recomputed because texts may have changed length, and
// the truncate drops the tail of a longer earlier layout.
bool ProgressLog::RewriteAllLocked() {
    std::vector<std::int32_t> offsets;
    std::vector<std::int32_t> checkOffsets;
    std::string bytes = SerializeProgressLog(blocks_, &offsets, &checkOffsets);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        blocks_[i]->logOffset = offsets[i];
        blocks_[i]->checkOffset = checkOffsets[i];
    }
    return WriteAllAt(fd_, bytes, 0) && ::ftruncate(fd_, static_cast<off_t>(bytes.size())) == 0;
}

bool createlog(const std::string& targetPath, const BlockList& blocks, std::unique_ptr<ProgressLog>* log) {
    EngineLog("createlog");
    // On any failure *log stays empty.
    log->reset();
    int fd = OpenExclusive(targetPath + ".dat", true);
    if (fd < 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(LogFileLock());
    // Truncate only once the file is ours, so a log another process holds is never emptied.
    if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    std::vector<std::int32_t> offsets;
    std::vector<std::int32_t> checkOffsets;
    std::string bytes = SerializeProgressLog(Pointers(blocks), &offsets, &checkOffsets);
    if (!WriteAllAt(fd, bytes, 0)) {
        ::close(fd);
        return false;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks[i]->logOffset = offsets[i];
        blocks[i]->checkOffset = checkOffsets[i];
    }
    *log = std::make_unique<ProgressLog>(fd, Pointers(blocks));
    return true;
}

bool loadlog(const std::string& targetPath, BlockList* blocks, std::unique_ptr<ProgressLog>* log) {
    EngineLog("loadlog");
    log->reset();
    int fd = OpenExclusive(targetPath + ".dat", false);
    if (fd < 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(LogFileLock());
    struct stat st {};
    std::string bytes;
    // Under 8 bytes there is no room for length and count, and over 2^31 nothing is read; either
    // way the empty text fails to parse. A short read parses only what arrived.
    if (::fstat(fd, &st) == 0 && st.st_size >= 8 && st.st_size <= (std::int64_t{1} << 31)) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    BlockList parsed;
    if (!ParseProgressLog(bytes, &parsed)) {
        ::close(fd);
        return false;
    }
    *log = std::make_unique<ProgressLog>(fd, Pointers(parsed));
    *blocks = std::move(parsed);
    return true;
}

bool SaveBlockRecord(BlockConn& conn) {
    // A block without a log counts as saved.
    if (conn.log == nullptr) {
        return true;
    }
    return conn.log->SaveRecord(conn);
}

// data is the chunk just written; its last bytes, up to kTailCheckBytes, become the tail sample.
// tailEnd is taken as start + done, so done must already count these bytes. For a 10-byte chunk
// under the limit, all 10 bytes ending at start + done are hashed.
bool SaveBlockProgress(BlockConn& conn, const char* data, std::size_t size) {
    if (conn.log == nullptr) {
        return true;
    }
    // Only this block's thread changes its check, so reading it here needs no lock.
    BlockCheck check = conn.check;
    const std::int64_t done = conn.done;
    const auto tail =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), kTailCheckBytes));
    if (tail > 0) {
        check.tailEnd = conn.start + done;
        check.tailLength = static_cast<std::int64_t>(tail);
        check.tailHash = CheckHash(data + size - tail, tail);
    }
    const std::int64_t head = std::min(conn.length, kHeadCheckBytes);
    // The head sample is taken once, the first time done reaches it, by reading it back from the
    // target.
    if (check.headLength == 0 && head > 0 && done >= head) {
        std::string bytes(static_cast<std::size_t>(head), '\0');
        // If the read fails, headLength stays 0 and a later call tries again.
        if (PReadFully(conn.outputFd, bytes.data(), bytes.size(), static_cast<off_t>(conn.start))) {
            check.headLength = head;
            check.headHash = CheckHash(bytes.data(), bytes.size());
        }
    }
    return conn.log->SaveRecord(conn, check);
}

namespace {

// True when the target holds `length` bytes ending at `end` whose hash is `hash`.
bool SampleMatches(int fd, std::int64_t end, std::int64_t length, std::uint64_t hash) {
    // The sample is read from end - length up to end.
    std::string bytes(static_cast<std::size_t>(length), '\0');
    return PReadFully(fd, bytes.data(), bytes.size(), static_cast<off_t>(end - length)) &&
           CheckHash(bytes.data(), bytes.size()) == hash;
}

}  // namespace

// False on any mismatch or impossible value. *unchecked is set only when every sample matched, and
// tells whether some block claims bytes without any sample.
bool TargetMatchesChecks(int targetFd, const BlockList& blocks, bool* unchecked) {
    bool someUnchecked = false;
    for (const auto& b : blocks) {
        const BlockCheck& c = b->check;
        const std::int64_t done = b->done;
        // A block whose claimed bytes lie outside any file cannot be checked; a log's values are
        // not trusted, and nothing below may overflow.
        if (b->start < 0 || done < 0 || b->start > INT64_MAX - done) {
            return false;
        }
        const std::int64_t end = b->start + done;
        bool sampled = false;
        if (c.headLength != 0) {
            // A sample must lie inside the bytes its block claims.
            if (c.headLength < 0 || c.headLength > std::min(done, kHeadCheckBytes) ||
                !SampleMatches(targetFd, b->start + c.headLength, c.headLength, c.headHash)) {
                return false;
            }
            sampled = true;
        }
        if (c.tailLength != 0) {
            // A tail sample must fit inside [start, start + done], and its length cannot exceed
            // the tail limit.
            if (c.tailLength < 0 || c.tailLength > kTailCheckBytes || c.tailEnd > end ||
                c.tailEnd < b->start || c.tailEnd - b->start < c.tailLength ||
                !SampleMatches(targetFd, c.tailEnd, c.tailLength, c.tailHash)) {
                return false;
            }
            sampled = true;
        }
        someUnchecked = someUnchecked || (done > 0 && !sampled);
    }
    if (unchecked != nullptr) {
        *unchecked = someUnchecked;
    }
    return true;
}

bool ChangeBlockSource(BlockConn& conn, const BlockSource& source) {
    // The lock spans both the source change and the rewrite, so no in-place save runs between them
    // with the old offsets.
    std::lock_guard<std::mutex> guard(LogFileLock());
    conn.source = source;
    if (conn.log == nullptr) {
        return true;
    }
    return conn.log->RewriteAllLocked();
}

}  // namespace orvex
