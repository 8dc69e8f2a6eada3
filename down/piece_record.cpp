#include "down/piece_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>

#include "down/curl_transfer.h"
#include "platform/fd_io.h"

namespace orvex {
namespace {

constexpr std::string_view kRecordMagic = "orvex-pieces 2";
// A record of kMaxPieces pieces, every one done, stays well under this.
constexpr std::size_t kMaxRecordBytes = std::size_t{48} << 20;

using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables MakeCrcTables() {
    CrcTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? (c >> 1) ^ 0x82f63b78u : c >> 1;
        }
        t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
        for (std::size_t s = 1; s < 8; ++s) {
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
        }
    }
    return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// A whole token as a number, nothing before or after it.
template <typename T>
bool Number(std::string_view text, T& value, int base = 10) {
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits "a b c" at single spaces into exactly n fields.
bool Fields(std::string_view text, std::string_view* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t space = text.find(' ');
        if ((i + 1 < n) == (space == std::string_view::npos)) {
            return false;
        }
        out[i] = text.substr(0, space);
        text = i + 1 < n ? text.substr(space + 1) : std::string_view();
    }
    return true;
}

std::string Hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

bool ReadText(const std::string& path, std::string& text) {
    FdCloser in{OpenTransferFile(path, O_RDONLY)};
    if (in.fd < 0) {
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (text.size() + static_cast<std::size_t>(n) > kMaxRecordBytes) {
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Line {
    std::int64_t piece;
    std::int64_t bytes;  // flights only
    std::uint32_t sum;
};

bool Parse(std::string_view text, PieceRecord& r) {
    bool haveLength = false, havePiece = false, haveValidator = false, haveDone = false, ended = false;
    std::string_view bits;
    std::vector<Line> sums;
    std::vector<Line> flights;
    bool first = true;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        if (eol == std::string_view::npos || ended) {
            return false;  // cut short, or something after the end
        }
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        if (first) {
            if (line != kRecordMagic) {
                return false;
            }
            first = false;
            continue;
        }
        std::string_view f[3];
        if (line.starts_with("length ") && !haveLength) {
            haveLength = Number(line.substr(7), r.length);
            if (!haveLength) {
                return false;
            }
        } else if (line.starts_with("piece ") && !havePiece) {
            havePiece = Number(line.substr(6), r.pieceSize);
            if (!havePiece) {
                return false;
            }
        } else if (line.starts_with("validator ") && !haveValidator) {
            r.validator = std::string(line.substr(10));
            haveValidator = true;
        } else if (line.starts_with("done ") && !haveDone) {
            bits = line.substr(5);
            haveDone = true;
        } else if (line.starts_with("sum ") && Fields(line.substr(4), f, 2)) {
            Line s{};
            if (!Number(f[0], s.piece) || f[1].size() != 8 || !Number(f[1], s.sum, 16)) {
                return false;
            }
            sums.push_back(s);
        } else if (line.starts_with("flight ") && Fields(line.substr(7), f, 3)) {
            Line s{};
            if (!Number(f[0], s.piece) || !Number(f[1], s.bytes) || f[2].size() != 8 ||
                !Number(f[2], s.sum, 16)) {
                return false;
            }
            flights.push_back(s);
        } else if (line == "end") {
            ended = true;
        } else {
            return false;
        }
    }
    if (!ended || !haveLength || !havePiece || !haveValidator || !haveDone || r.pieceSize <= 0 ||
        r.pieceSize > std::numeric_limits<std::int64_t>::max() - r.length) {
        return false;
    }
    // Checked before anything is sized by it: a length and a piece size alone may name more pieces
    // than memory holds.
    const std::int64_t pieces = r.Pieces();
    if (pieces > kMaxPieces || static_cast<std::int64_t>(bits.size()) != pieces) {
        return false;
    }
    const auto count = static_cast<std::size_t>(pieces);
    r.done.assign(count, false);
    r.inFlight.assign(count, 0);
    r.sums.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (bits[i] != '0' && bits[i] != '1') {
            return false;
        }
        r.done[i] = bits[i] == '1';
    }
    std::vector<bool> summed(count, false);
    for (const Line& s : sums) {
        if (s.piece < 0 || s.piece >= pieces) {
            return false;
        }
        const auto i = static_cast<std::size_t>(s.piece);
        if (!r.done[i] || summed[i]) {
            return false;
        }
        summed[i] = true;
        r.sums[i] = s.sum;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (r.done[i] && !summed[i]) {
            return false;
        }
    }
    for (const Line& s : flights) {
        if (s.piece < 0 || s.piece >= pieces) {
            return false;
        }
        const auto i = static_cast<std::size_t>(s.piece);
        // A piece in flight twice, or done and in flight, is two claims on the same bytes.
        if (r.done[i] || r.inFlight[i] != 0 || s.bytes <= 0 || s.bytes > r.PieceLength(s.piece)) {
            return false;
        }
        r.inFlight[i] = s.bytes;
        r.sums[i] = s.sum;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // A piece whose every byte is written and synced, whose answer had not been seen to end, is
        // done: its checksum covers the whole piece.
        if (r.inFlight[i] == r.PieceLength(static_cast<std::int64_t>(i))) {
            r.done[i] = true;
            r.inFlight[i] = 0;
        }
    }
    return true;
}

}  // namespace

std::uint32_t Crc32cTable(std::uint32_t crc, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    while (size >= 8) {
        std::uint32_t lo = 0, hi = 0;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        lo ^= crc;
        crc = kCrc[7][lo & 0xff] ^ kCrc[6][(lo >> 8) & 0xff] ^ kCrc[5][(lo >> 16) & 0xff] ^
              kCrc[4][lo >> 24] ^ kCrc[3][hi & 0xff] ^ kCrc[2][(hi >> 8) & 0xff] ^
              kCrc[1][(hi >> 16) & 0xff] ^ kCrc[0][hi >> 24];
        p += 8;
        size -= 8;
    }
    while (size-- > 0) {
        crc = (crc >> 8) ^ kCrc[0][(crc ^ *p++) & 0xff];
    }
    return ~crc;
}

#if defined(__x86_64__)
namespace {

// The processor's own CRC-32C instruction: about ten times the tables' rate, which is what lets a
// resume read back a whole file at the disk's pace.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cInstruction(std::uint32_t crc, const void* data,
                                                                  std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t c = ~crc;
    while (size >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
        p += 8;
        size -= 8;
    }
    auto c32 = static_cast<std::uint32_t>(c);
    while (size-- > 0) {
        c32 = __builtin_ia32_crc32qi(c32, *p++);
    }
    return ~c32;
}

bool HaveCrcInstruction() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return have;
}

}  // namespace
#endif

std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size) {
#if defined(__x86_64__)
    if (HaveCrcInstruction()) {
        return Crc32cInstruction(crc, data, size);
    }
#endif
    return Crc32cTable(crc, data, size);
}

std::string PieceRecordPathFor(const std::string& tempPath) {
    return tempPath + ".pieces";
}

std::int64_t PieceRecord::PieceLength(std::int64_t piece) const {
    return std::clamp<std::int64_t>(length - PieceStart(piece), 0, pieceSize);
}

std::uint32_t PieceRecord::Sum(std::int64_t piece) const {
    const auto i = static_cast<std::size_t>(piece);
    return i < sums.size() ? sums[i] : 0;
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
    try {
        std::string text;
        PieceRecord r;
        if (!ReadText(path, text) || !Parse(text, r)) {
            return false;
        }
        record = std::move(r);
        return true;
    } catch (const std::bad_alloc&) {
        return false;  // a record is never worth the process
    }
}

bool WritePieceRecord(const std::string& path, const PieceRecord& record) {
    std::string text;
    try {
        text = std::string(kRecordMagic) + "\n";
        text += "length " + std::to_string(record.length) + "\n";
        text += "piece " + std::to_string(record.pieceSize) + "\n";
        text += "validator " + record.validator + "\n";
        text += "done ";
        for (bool d : record.done) {
            text += d ? '1' : '0';
        }
        text += "\n";
        for (std::size_t i = 0; i < record.done.size(); ++i) {
            if (record.done[i]) {
                text +=
                    "sum " + std::to_string(i) + " " + Hex8(record.Sum(static_cast<std::int64_t>(i))) + "\n";
            }
        }
        for (std::size_t i = 0; i < record.inFlight.size() && i < record.done.size(); ++i) {
            if (record.inFlight[i] > 0 && !record.done[i]) {
                text += "flight " + std::to_string(i) + " " + std::to_string(record.inFlight[i]) + " " +
                        Hex8(record.Sum(static_cast<std::int64_t>(i))) + "\n";
            }
        }
        text += "end\n";
    } catch (const std::bad_alloc&) {
        return false;
    }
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

void TrimToTemporary(PieceRecord& record, std::int64_t tempLength) {
    record.sums.resize(record.done.size(), 0);
    for (std::int64_t p = 0; p < record.Pieces(); ++p) {
        const auto i = static_cast<std::size_t>(p);
        const std::int64_t start = record.PieceStart(p);
        const std::int64_t claimed = record.done[i] ? record.PieceLength(p) : record.inFlight[i];
        if (start + claimed > tempLength) {
            // The checksum no longer covers what is left of the piece: a resume fetches it whole.
            record.done[i] = false;
            record.inFlight[i] = std::clamp<std::int64_t>(tempLength - start, 0, record.PieceLength(p) - 1);
            record.sums[i] = 0;
        }
    }
}

namespace {

// The checksum of the bytes the record claims of a piece; false when they cannot be read.
bool ClaimedSum(int fd, const PieceRecord& record, std::int64_t piece, std::vector<char>& buffer,
                std::uint32_t& crc) {
    const auto i = static_cast<std::size_t>(piece);
    const std::int64_t claimed = record.done[i] ? record.PieceLength(piece) : record.inFlight[i];
    crc = 0;
    for (std::int64_t at = 0; at < claimed;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(claimed - at, std::ssize(buffer)));
        if (!PReadFully(fd, buffer.data(), n, static_cast<off_t>(record.PieceStart(piece) + at))) {
            return false;
        }
        crc = Crc32c(crc, buffer.data(), n);
        at += static_cast<std::int64_t>(n);
    }
    return true;
}

// Visits each piece the record claims bytes of with their checksum; false when one cannot be read.
template <typename Visit>
bool ForClaimedPieces(int fd, PieceRecord& record, Visit visit) {
    record.sums.resize(record.done.size(), 0);
    std::vector<char> buffer;
    try {
        buffer.resize(std::size_t{1} << 20);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The pieces are read in file order: a larger read-ahead keeps the disk busy while they are summed.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (std::int64_t p = 0; p < record.Pieces(); ++p) {
        const auto i = static_cast<std::size_t>(p);
        if (!record.done[i] && record.inFlight[i] <= 0) {
            continue;
        }
        if (p + 1 < record.Pieces()) {
            // The next piece is on its way from the disk while this one is read and summed.
            ::posix_fadvise(fd, static_cast<off_t>(record.PieceStart(p + 1)),
                            static_cast<off_t>(record.PieceLength(p + 1)), POSIX_FADV_WILLNEED);
        }
        std::uint32_t crc = 0;
        if (!ClaimedSum(fd, record, p, buffer, crc)) {
            return false;
        }
        visit(i, crc);
    }
    return true;
}

}  // namespace

std::int64_t CheckPieces(int fd, PieceRecord& record) {
    std::int64_t failed = 0;
    const bool read = ForClaimedPieces(fd, record, [&](std::size_t i, std::uint32_t crc) {
        if (crc != record.sums[i]) {
            record.done[i] = false;
            record.inFlight[i] = 0;
            record.sums[i] = 0;
            ++failed;
        }
    });
    return read ? failed : -1;
}

bool SumPieces(int fd, PieceRecord& record) {
    return ForClaimedPieces(fd, record, [&](std::size_t i, std::uint32_t crc) { record.sums[i] = crc; });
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

std::int64_t RecordedFileLength(const std::string& tempPath) {
    PieceRecord record;
    return ReadPieceRecord(PieceRecordPathFor(tempPath), record) ? record.length : -1;
}

}  // namespace orvex
