// The callback classes through which 7-Zip's extraction loop (in its library, see
// seven_zip_interfaces.h) writes the items of an archive and reports progress. ExtractArchive
// (extract_archive.h) is their only production user; the per-item rules are public so that they can
// be exercised without building odd archives.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "down/include/nn_follow.h"
#include "workflow/extract_archive.h"
#include "workflow/extract_progress.h"
#include "workflow/seven_zip_interfaces.h"

namespace orvex {

class SevenZipLibrary;

// How an item is handled (the library's askExtractMode); the extraction asks for kExtract.
enum class ExtractMode { kExtract = sz::kAskExtract, kTest = sz::kAskTest, kSkip = sz::kAskSkip };

// Outcome of one item as the library reports it.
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

// Answer of GetStream (and of the progress calls) that stops the extraction.
inline constexpr int kCallbackAbort = sz::E_ABORT;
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

// The item's properties as the library's 7z handler gives them, or false when one has an unexpected
// type. Attributes: POSIX bits when the archive carries them, else read-only or not.
bool ReadArchiveItem(const SevenZipLibrary& library, IInArchive* archive, std::uint32_t index,
                     ArchiveItem* item);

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
    // Hands the descriptor over (the caller closes it).
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Test seam: what closes an extracted file once it is written (close(2) when null). A close that
// fails (ENOSPC, EDQUOT on network file systems) loses the file's last bytes.
using ExtractCloseFunction = int (*)(int fd);
void SetExtractCloseForTest(ExtractCloseFunction close);

// A COM object that lives as a member of its owner: the library's references are counted but never
// free it, and the owner outlives every call the library makes.
class EmbeddedRefCount {
public:
    std::uint32_t Add() { return ++m_refs; }
    std::uint32_t Drop() { return --m_refs; }

private:
    std::atomic<std::uint32_t> m_refs{1};
};

// The archive file as the library reads it.
class CInFileStream final : public IInStream, public IStreamGetSize {
public:
    // False when the file cannot be opened (errno tells why).
    bool Open(const char* path);
    // Reads the file while its transfer in pieces still writes it: the size is the transfer's, and a
    // read waits until its bytes are on disk. stop is asked while a read waits (the transfer's result
    // making the extraction pointless, the workflow's end); it ends the wait with E_ABORT. The wait
    // wakes on the record's changes and on NotifyPieceWatchers, never on a clock: whoever makes stop
    // hold calls NotifyPieceWatchers (OrvexDlg::WakeWaiters does). A transfer
    // that ends without the bytes fails the read, unless successor (when given) names a record that
    // carries on with the same bytes (a paused transfer resumed): the read then waits on that one and
    // keeps its place. successor may block until it knows; null means there is none. Call after
    // Open, before the library reads.
    using Successor = PieceRangesSuccessor;
    void Follow(std::shared_ptr<PieceRanges> ranges, std::function<bool()> stop, Successor successor = {});
    // Why a followed read was not served: kStopped, kEnded (the transfer ended without the bytes), or
    // kPresent when every read was.
    RangeState Interrupted() const { return m_interrupted; }
    // The record the followed reads last waited on.
    const std::shared_ptr<PieceRanges>& Ranges() const { return m_ranges; }

    sz::HRESULT QueryInterface(const sz::GUID& iid, void** out) override;
    std::uint32_t AddRef() override { return m_refs.Add(); }
    std::uint32_t Release() override { return m_refs.Drop(); }
    sz::HRESULT Read(void* data, std::uint32_t size, std::uint32_t* processed) override;
    sz::HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* position) override;
    sz::HRESULT GetSize(std::uint64_t* size) override;

private:
    sz::HRESULT ReadFollowed(void* data, std::uint32_t size, std::uint32_t* processed);

    EmbeddedRefCount m_refs;
    ExtractFd m_fd;
    std::shared_ptr<PieceRanges> m_ranges;  // null: a whole file, read as it is
    std::function<bool()> m_stop;
    Successor m_successor;
    std::int64_t m_position = 0;  // followed reads only
    RangeState m_interrupted = RangeState::kPresent;
};

// The open callback: its main interface takes the extraction's total and completed counts and forwards
// them to the sink; as the library's open callback it only answers a stop request.
class CKv7zOpenCallBack final : public IProgress, public IArchiveOpenCallback {
public:
    explicit CKv7zOpenCallBack(ISevenZipCallback* sink) : m_sink(sink) {}
    CKv7zOpenCallBack(const CKv7zOpenCallBack&) = delete;
    CKv7zOpenCallBack& operator=(const CKv7zOpenCallBack&) = delete;

    sz::HRESULT QueryInterface(const sz::GUID& iid, void** out) override;
    std::uint32_t AddRef() override { return m_refs.Add(); }
    std::uint32_t Release() override { return m_refs.Drop(); }
    sz::HRESULT SetTotal(std::uint64_t total) override;
    sz::HRESULT SetCompleted(const std::uint64_t* completed) override;
    sz::HRESULT SetTotal(const std::uint64_t* files, const std::uint64_t* bytes) override;
    sz::HRESULT SetCompleted(const std::uint64_t* files, const std::uint64_t* bytes) override;

    ISevenZipCallback* sink() const { return m_sink; }
    std::uint64_t total() const { return m_total; }

private:
    EmbeddedRefCount m_refs;
    ISevenZipCallback* m_sink;
    std::uint64_t m_total = 0;
};

// Writes the items under the output folder: full paths, existing (also read-only) files replaced,
// modification times and permissions set. Folders are entered one at a time without following
// symbolic links, so neither the archive nor anything already on disk can redirect a write out of the
// output folder. Items that are links, or whose paths leave the folder, are refused and counted as
// failed. A sink that asks to stop ends the extraction at the next progress call or item (E_ABORT).
class CKv7zEctractCallback : public IArchiveExtractCallback, public ICryptoGetTextPassword {
public:
    // outputFolder may end with '/' or not; "" is the current folder. archive (with the library that
    // made it) is where GetStream reads an item's properties.
    CKv7zEctractCallback(ISevenZipCallback* sink, std::string outputFolder,
                         const SevenZipLibrary* library = nullptr, IInArchive* archive = nullptr);
    ~CKv7zEctractCallback();
    CKv7zEctractCallback(const CKv7zEctractCallback&) = delete;
    CKv7zEctractCallback& operator=(const CKv7zEctractCallback&) = delete;

    // Creates the output folder when missing and opens it; false when it cannot.
    bool Init();
    // What standard output hears of each item (kAsItGoes unless set).
    void SetItemLines(ExtractItemLines lines) { m_itemLines = lines; }
    // The output folder is a staging tree whose items later go under finalFolder: an item whose
    // first name there is downloadFolder (by name, or the same folder under another spelling on a
    // file system that ignores case) is refused like one that leaves the folder.
    void RefuseDownloadFolder(const std::string& finalFolder, const std::string& downloadFolder);

    sz::HRESULT QueryInterface(const sz::GUID& iid, void** out) override;
    std::uint32_t AddRef() override { return m_refs.Add(); }
    std::uint32_t Release() override { return m_refs.Drop(); }
    sz::HRESULT SetTotal(std::uint64_t total) override;
    sz::HRESULT SetCompleted(const std::uint64_t* completed) override;
    sz::HRESULT GetStream(std::uint32_t index, ISequentialOutStream** stream,
                          std::int32_t askExtractMode) override;
    sz::HRESULT PrepareOperation(std::int32_t askExtractMode) override;
    // 0 to go on, kCallbackStop after an unsupported method, data or CRC error, or the close error.
    sz::HRESULT SetOperationResult(std::int32_t result) override;
    virtual int FileDone(const std::string& path);
    // No password is known: an encrypted item ends the extraction.
    sz::HRESULT CryptoGetTextPassword(sz::BSTR* password) override;

    // Prepares the item with these properties (GetStream's work once the properties are read). 0 with
    // *fd set to the open file for an item to be written, 0 with *fd = -1 when there is nothing to
    // write, kCallbackAbort when the file cannot be replaced or created or the sink asks to stop.
    int OpenItem(const ArchiveItem& item, int* fd, ExtractMode mode);
    // Hands the sink the last completed count if the pacing held it back.
    void FlushProgress();

    std::uint64_t failedItems() const { return m_numErrors; }
    bool stopped() const { return m_stopped.load(); }
    const std::string& itemPath() const { return m_itemPath; }
    const std::string& diskPath() const { return m_diskPath; }
    // The disk path of the first item that the output folder itself kept from being written (a
    // folder or file that could not be created, replaced or written; a link on the way); "" when
    // every failure so far came from the archive.
    const std::string& localFailure() const { return m_localFailure; }

private:
    // The stream GetStream hands out: writes to the item's open file.
    class OutStream final : public ISequentialOutStream {
    public:
        explicit OutStream(CKv7zEctractCallback& owner) : m_owner(owner) {}
        sz::HRESULT QueryInterface(const sz::GUID& iid, void** out) override;
        std::uint32_t AddRef() override { return m_refs.Add(); }
        std::uint32_t Release() override { return m_refs.Drop(); }
        sz::HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processed) override;

    private:
        EmbeddedRefCount m_refs;
        CKv7zEctractCallback& m_owner;
    };

    ExtractFd OpenFolderChain(const std::vector<std::string>& parts, std::size_t count);
    bool IsDownloadFolder(const std::string& firstPart) const;
    void NoteLocalFailure(const std::string& path);
    bool StopRequested();
    void EndItemLine(std::int32_t result, int closeError);
    void Advance(std::uint64_t completed);  // under m_sinkLock

    EmbeddedRefCount m_refs;
    ISevenZipCallback* m_sink;
    std::mutex m_sinkLock;       // the library may report progress from another thread than the items
    std::string m_outputFolder;  // with a trailing '/'
    const SevenZipLibrary* m_library;
    IInArchive* m_archive;
    ExtractFd m_outputFd;
    OutStream m_stream{*this};
    std::string m_itemPath;
    std::string m_diskPath;
    std::optional<mode_t> m_attributes;
    std::optional<timespec> m_mtime;
    bool m_isFolder = false;
    std::uint64_t m_size = 0;
    ExtractFd m_outFile;
    ExtractMode m_mode = ExtractMode::kExtract;
    ExtractItemLines m_itemLines = ExtractItemLines::kAsItGoes;
    bool m_itemFailed = false;
    std::string m_localFailure;
    std::string m_finalFolder;   // with a trailing '/'; empty: nothing reserved
    std::string m_downloadName;  // the download folder's own name under it
    dev_t m_downloadDevice = 0;
    ino_t m_downloadInode = 0;
    mode_t m_umask = 022;
    std::uint64_t m_numErrors = 0;
    std::atomic<bool> m_stopped{false};
    // Progress pacing (under m_sinkLock): the sink hears about every 1 % (at most every MiB).
    std::uint64_t m_total = 0;
    std::uint64_t m_itemsDone = 0;    // sizes of the items finished
    std::uint64_t m_itemWritten = 0;  // bytes written of the current item
    std::uint64_t m_completed = 0;
    std::uint64_t m_reported = 0;
    bool m_anyReported = false;
};

}  // namespace orvex
