// libFuzzer target: any bytes as a piece record ("<file>.bv!.pieces"). The reader must never crash
// nor accept a record whose pieces do not cover its length, or that names more pieces than a record
// may; a record it accepts must survive being written again and read back unchanged, what a reader
// is told of its temporary stays within the file's length, and a check of the temporary's bytes
// keeps only pieces a second check accepts.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "down/piece_record.h"

namespace {

const std::string& Folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/piece-record-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        return std::string(made) + "/";
    }();
    return folder;
}

bool WriteBytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    for (std::size_t done = 0; done < size && ok;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string temp = Folder() + "file.bv!";
    const std::string recordPath = orvex::PieceRecordPathFor(temp);
    if (!WriteBytes(recordPath, data, size)) {
        std::abort();
    }
    orvex::PieceRecord record;
    if (!orvex::ReadPieceRecord(recordPath, record)) {
        return 0;
    }
    const auto pieces = static_cast<std::size_t>(record.Pieces());
    if (record.length < 0 || record.pieceSize <= 0 || record.done.size() != pieces ||
        record.inFlight.size() != pieces || record.sums.size() != pieces ||
        record.Pieces() > orvex::kMaxPieces) {
        std::abort();
    }
    // The temporary as long as the record's file, sparse: the count is the record's, within the file.
    if (!WriteBytes(temp, nullptr, 0) || ::truncate(temp.c_str(), static_cast<off_t>(record.length)) != 0) {
        return 0;  // a length no file here can have
    }
    const std::int64_t present = orvex::BytesPresent(temp, record.length);
    if (present != record.BytesPresent() || present < 0 || present > record.length) {
        std::abort();
    }
    if (record.length <= (1 << 20)) {
        orvex::PieceRecord checked = record;
        const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::abort();
        }
        const std::int64_t failed = orvex::CheckPieces(fd, checked);
        const bool stable = failed >= 0 && failed <= record.Pieces() &&
                            orvex::CheckPieces(fd, checked) == 0 &&
                            checked.BytesPresent() <= record.BytesPresent();
        ::close(fd);
        if (!stable) {
            std::abort();
        }
    }
    const std::string again = Folder() + "again.pieces";
    orvex::PieceRecord reread;
    if (!orvex::WritePieceRecord(again, record) || !orvex::ReadPieceRecord(again, reread) ||
        reread.length != record.length || reread.pieceSize != record.pieceSize ||
        reread.validator != record.validator || reread.done != record.done ||
        reread.inFlight != record.inFlight || reread.sums != record.sums) {
        std::abort();
    }
    return 0;
}
