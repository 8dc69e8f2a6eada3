// The callback classes through which the archive reader's extraction loop writes the items of an
// archive and reports progress. ExtractArchive (extract_archive.h) is their only production user; they
// are public so that their per-item rules can be exercised without building odd archives.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/extract_progress.h"

namespace orvex {

// How an item is handled; the extraction loop always asks for kExtract.
enum class ExtractMode { kExtract = 0, kTest = 1, kSkip = 2 };

// Outcome of one item as the reader reports it.
enum OperationResult : int {
    kOpOk = 0,
    kOpUnsupportedMethod = 1,
    kOpDataError = 2,
    kOpCrcError = 3,
    kOpUnavailable = 4,
    kOpUnexpectedEnd = 5,
    kOpDataAfterEnd = 6,
    kOpIsNotArc = 7,
    kOpHeadersError = 8,
    kOpWrongPassword = 9,
};

// Answer of GetStream that stops the extraction.
inline constexpr int kCallbackAbort = -1;
// Answer of SetOperationResult that stops the extraction.
inline constexpr int kCallbackStop = 4;

// The properties the archive holds for one item.
struct ArchiveItem {
    std::optional<std::string> path;   // UTF-8; absent or empty for an item without a name
    std::optional<mode_t> attributes;  // permission bits
    bool isFolder = false;
    bool isLink = false;  // symbolic or hard link
    std::optional<timespec> mtime;
    std::uint64_t size = 0;
};

// An item path split into folder names on '/' and '\\', without "." and empty parts; nothing for a path
// that is absolute, starts with a drive ("C:") or climbs with "..". An archive that names such items
// would otherwise write outside the output folder.
std::optional<std::vector<std::string>> SafeItemParts(std::string_view itemPath);

// An owned file descriptor, closed when dropped.
class ExtractFd {
public:
    explicit ExtractFd(int fd = -1) : m_fd(fd) {}
    ~ExtractFd() { Reset(); }
    ExtractFd(ExtractFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    ExtractFd& operator=(ExtractFd&& other) noexcept;
    ExtractFd(const ExtractFd&) = delete;
    ExtractFd& operator=(const ExtractFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void Reset(int fd = -1);
    // Closes now; 0, or the error of the close.
    int Close();

private:
    int m_fd;
};

// The open callback: keeps the last total and forwards total and completed counts to the sink.
class CKv7zOpenCallBack {
public:
    explicit CKv7zOpenCallBack(ISevenZipCallback* sink) : m_sink(sink) {}
    virtual ~CKv7zOpenCallBack() = default;
    CKv7zOpenCallBack(const CKv7zOpenCallBack&) = delete;
    CKv7zOpenCallBack& operator=(const CKv7zOpenCallBack&) = delete;

    virtual int SetTotal(std::uint64_t total);
    virtual int SetCompleted(const std::uint64_t* completed);

    ISevenZipCallback* sink() const { return m_sink; }
    std::uint64_t total() const { return m_total; }

private:
    ISevenZipCallback* m_sink;
    std::uint64_t m_total = 0;
};

// Writes the items under the output folder: full paths, existing (also read-only) files replaced,
// modification times set. Folders are entered one at a time without following symbolic links, so
// neither the archive nor anything already on disk can redirect a write out of the output folder.
// Items that are links, or whose paths leave the folder, are refused and counted as failed.
class CKv7zEctractCallback {
public:
    // outputFolder may end with '/' or not; "" is the current folder.
    CKv7zEctractCallback(ISevenZipCallback* sink, std::string outputFolder);
    virtual ~CKv7zEctractCallback();
    CKv7zEctractCallback(const CKv7zEctractCallback&) = delete;
    CKv7zEctractCallback& operator=(const CKv7zEctractCallback&) = delete;

    // Creates the output folder when missing and opens it; false when it cannot.
    bool Init();

    virtual int SetTotal(std::uint64_t total);
    virtual int SetCompleted(const std::uint64_t* completed);
    // Prepares the item's file. 0 with *stream set to the open file descriptor for a file that is to be
    // written, 0 with *stream = -1 when there is nothing to write, kCallbackAbort when the file cannot
    // be replaced or created.
    virtual int GetStream(const ArchiveItem& item, int* stream, ExtractMode mode);
    virtual int PrepareOperation(ExtractMode mode);
    // 0 to go on, kCallbackStop after an unsupported method, data or CRC error, or the close error.
    virtual int SetOperationResult(int result);
    virtual int FileDone(const std::string& path);

    std::uint64_t failedItems() const { return m_numErrors; }
    const std::string& itemPath() const { return m_itemPath; }
    const std::string& diskPath() const { return m_diskPath; }

private:
    ExtractFd OpenFolderChain(const std::vector<std::string>& parts, std::size_t count);

    ISevenZipCallback* m_sink;
    std::string m_outputFolder;  // with a trailing '/'
    ExtractFd m_outputFd;
    std::string m_itemPath;
    std::string m_diskPath;
    std::optional<mode_t> m_attributes;
    std::optional<timespec> m_mtime;
    bool m_isFolder = false;
    std::uint64_t m_size = 0;
    ExtractFd m_outFile;
    ExtractMode m_mode = ExtractMode::kExtract;
    bool m_itemFailed = false;
    mode_t m_umask = 022;
    std::uint64_t m_numErrors = 0;
};

}  // namespace orvex
