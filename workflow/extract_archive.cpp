#include "workflow/extract_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "workflow/seven_zip_callbacks.h"

namespace orvex {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;
constexpr std::uint64_t kMaxProgressStep = 1 << 20;

void DebugLine(const std::string& text) {
    const std::string line = text + "\n";
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void ConsoleLine(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// A 7z reader over the file, or null with the reason in error.
ArchivePtr OpenReader(const char* path, bool& noFormat, std::string& error) {
    ArchivePtr reader(archive_read_new());
    if (!reader || archive_read_support_format_7zip(reader.get()) != ARCHIVE_OK) {
        noFormat = true;
        return nullptr;
    }
    if (archive_read_open_filename(reader.get(), path, kReadBlock) != ARCHIVE_OK) {
        const char* why = archive_error_string(reader.get());
        error = why != nullptr ? why : "can not open the file as archive";
        return nullptr;
    }
    return reader;
}

// The next item, treating a warning (a name that the C locale cannot show) as success. 1 item, 0 end,
// -1 damaged headers.
int NextItem(archive* reader, archive_entry** entry) {
    const int rc = archive_read_next_header(reader, entry);
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN)
        return 1;
    return rc == ARCHIVE_EOF ? 0 : -1;
}

ArchiveItem ItemOf(archive_entry* entry) {
    ArchiveItem item;
    if (const char* path = archive_entry_pathname_utf8(entry))
        item.path = path;
    const mode_t type = archive_entry_filetype(entry);
    item.isFolder = type == AE_IFDIR;
    item.isLink = type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr;
    item.attributes = archive_entry_perm(entry);
    if (archive_entry_mtime_is_set(entry))
        item.mtime = timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    item.size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    return item;
}

// The reader's words for a failed item, in the terms of the extraction callbacks.
int ResultOfReadError(archive* reader) {
    const char* text = archive_error_string(reader);
    const std::string why = text != nullptr ? text : "";
    auto has = [&](const char* word) { return why.find(word) != std::string::npos; };
    if (has("nsupported") || has("ncrypt"))
        return kOpUnsupportedMethod;
    if (has("CRC"))
        return kOpCrcError;
    if (has("runcated"))
        return kOpUnexpectedEnd;
    return kOpDataError;
}

bool WriteAll(int fd, const char* data, std::size_t size, std::int64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// The unpacked size of every item. Walking the headers without reading data costs no decoding.
bool SumSizes(const char* path, std::uint64_t& total) {
    bool noFormat = false;
    std::string error;
    ArchivePtr reader = OpenReader(path, noFormat, error);
    if (!reader)
        return false;
    archive_entry* entry = nullptr;
    total = 0;
    int rc;
    while ((rc = NextItem(reader.get(), &entry)) == 1) {
        if (archive_entry_size_is_set(entry) && archive_entry_filetype(entry) == AE_IFREG)
            total += static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    return rc == 0;
}

int Extract(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink) {
    bool noFormat = false;
    std::string error;
    ArchivePtr reader = OpenReader(archivePath, noFormat, error);
    if (noFormat)
        return kExtractNoFormat;
    if (!reader) {
        ConsoleLine(std::string("ERROR: ") + archivePath + " : " + error);
        return kExtractFailed;
    }

    CKv7zOpenCallBack openCallback(sink);
    std::uint64_t total = 0;
    if (!SumSizes(archivePath, total)) {
        ConsoleLine(std::string("ERROR: ") + archivePath + " : Can not open the file as archive");
        return kExtractFailed;
    }
    openCallback.SetTotal(total);

    CKv7zEctractCallback callback(openCallback.sink(), outputFolder != nullptr ? outputFolder : "");
    if (!callback.Init()) {
        ConsoleLine(std::string("ERROR: Can not create output folder ") + (outputFolder ? outputFolder : ""));
        return kExtractFailed;
    }
    callback.SetTotal(total);
    const std::uint64_t step = std::clamp<std::uint64_t>(total / 100, 1, kMaxProgressStep);
    std::uint64_t completed = 0;
    std::uint64_t reported = 0;

    archive_entry* entry = nullptr;
    int rc;
    while ((rc = NextItem(reader.get(), &entry)) == 1) {
        const ArchiveItem item = ItemOf(entry);
        int stream = -1;
        if (callback.GetStream(item, &stream, ExtractMode::kExtract) != 0)
            return kExtractFailed;
        callback.PrepareOperation(ExtractMode::kExtract);

        int result = kOpOk;
        if (!item.isFolder && !item.isLink) {
            for (;;) {
                const void* data = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                const int r = archive_read_data_block(reader.get(), &data, &size, &offset);
                if (r == ARCHIVE_EOF)
                    break;
                if (r < ARCHIVE_WARN) {
                    result = ResultOfReadError(reader.get());
                    break;
                }
                // The reader answers a warning with the item's last bytes when their CRC does not match.
                if (r == ARCHIVE_WARN)
                    result = ResultOfReadError(reader.get());
                if (stream >= 0 && !WriteAll(stream, static_cast<const char*>(data), size, offset)) {
                    const int writeError = errno;
                    ConsoleLine("");
                    ConsoleLine("ERROR: Can not write output file " + callback.diskPath() + " : " +
                                std::strerror(writeError));
                    return kExtractFailed;
                }
                completed += size;
                if (completed - reported >= step) {
                    reported = completed;
                    callback.SetCompleted(&completed);
                }
                if (result != kOpOk)
                    break;
            }
        }
        if (callback.SetOperationResult(result) != 0)
            return kExtractFailed;
    }
    if (rc < 0) {
        const char* why = archive_error_string(reader.get());
        ConsoleLine(std::string("ERROR: ") + archivePath + " : " + (why ? why : "Headers Error"));
        return kExtractFailed;
    }
    callback.SetCompleted(&completed);
    return callback.failedItems() == 0 ? kExtractOk : kExtractFailed;
}

}  // namespace

int ExtractArchive(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink) {
    if (archivePath == nullptr)
        return kExtractNoArchive;
    DebugLine("kv7z----------------+1");
    DebugLine(archivePath);
    try {
        return Extract(outputFolder, archivePath, sink);
    } catch (...) {
        return kExtractNoFormat;
    }
}

}  // namespace orvex
