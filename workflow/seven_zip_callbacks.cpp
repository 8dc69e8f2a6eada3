/*
 * Connects a 7-Zip library's COM-style callbacks to local files, the console and a progress sink.
 * CInFileStream feeds the archive to the library from a plain file, or, after Follow, from a file
 * still arriving; it then waits on the file's piece ranges and reads with pread at a position of
 * its own. CKv7zEctractCallback needs Init first. For each item the library then calls GetStream,
 * PrepareOperation, OutStream::Write and SetOperationResult: GetStream reduces the item path to
 * parts that stay below the output folder and opens the file through folder descriptors without
 * following links, and SetOperationResult sets time and mode, closes the file and ends the console
 * line. The sink's progress counts bytes actually written plus the sizes of finished items; the
 * sink and these counters are shared under m_sinkLock.
 */
#include "workflow/seven_zip_callbacks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/fd_io.h"
#include "platform/files.h"
#include "workflow/seven_zip_library.h"

namespace orvex {
namespace {

constexpr std::uint64_t kMaxProgressStep = 1 << 20;

// Console lines go out whole and at once, so they stay readable beside other writers.
void Console(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

const char* ModeWord(ExtractMode mode) {
    // All three words are padded to twelve characters, so the item paths after them line up.
    return mode == ExtractMode::kExtract ? "Extracting  "
           : mode == ExtractMode::kTest  ? "Testing     "
                                         : "Skipping    ";
}

// An item's result as 7-Zip's console names it.
std::string ResultText(std::int32_t result) {
    switch (result) {
        case kOpUnsupportedMethod:
            return "Unsupported Method";
        case kOpDataError:
            return "Data Error";
        case kOpCrcError:
            return "CRC Failed";
        case kOpUnavailable:
            return "Unavailable data";
        case kOpUnexpectedEnd:
            return "Unexpected end of data";
        case kOpDataAfterEnd:
            return "There are some data after the end of the payload data";
        case kOpIsNotArc:
            return "Is not archive";
        case kOpHeadersError:
            return "Headers Error";
        case kOpWrongPassword:
            return "Wrong password";
        default:
            return "Error " + std::to_string(result);
    }
}

// The process umask, read without changing it (umask(2) would briefly change it for every thread).
mode_t CurrentUmask() {
    // Reads the octal "Umask:" field of /proc/self/status, such as "0022"; if the file or the line
    // is missing, 022 is assumed.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

bool IsDriveSpec(std::string_view part) {
    // Matches a letter and a colon such as "C:" or "d:"; SafeItemParts refuses it as a first part,
    // so a Windows absolute path cannot place a file elsewhere.
    return part.size() == 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// QueryInterface of an object whose interfaces are listed as (id, pointer) pairs.
sz::HRESULT Answer(const sz::GUID& iid, void** out,
                   std::initializer_list<std::pair<sz::GUID, IUnknown*>> table) {
    // *out is cleared before the search, so it is null on E_NOINTERFACE; on a match the object
    // gains a reference, which the caller must release.
    if (out == nullptr)
        return sz::E_INVALIDARG;
    *out = nullptr;
    for (const auto& [id, object] : table) {
        if (id == iid) {
            object->AddRef();
            *out = object;
            return sz::S_OK;
        }
    }
    return sz::E_NOINTERFACE;
}

// The close used for extracted files once SetExtractCloseForTest stores one; while null,
// CloseWritten closes through ExtractFd::Close.
std::atomic<ExtractCloseFunction> g_extractClose{nullptr};

// Closes an extracted file through the seam; 0, or the close's error.
int CloseWritten(ExtractFd& file) {
    const ExtractCloseFunction close = g_extractClose.load();
    if (close == nullptr)
        return file.Close();
    // Release hands the descriptor over, so the replacement close owns it and the holder is empty
    // either way; a non-zero result is turned into errno.
    const int rc = close(file.Release());
    return rc == 0 ? 0 : errno;
}

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only ASCII letters fold; any other byte, multibyte UTF-8 included, must match exactly.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

void SetExtractCloseForTest(ExtractCloseFunction close) {
    g_extractClose.store(close);
}

ExtractFd& ExtractFd::operator=(ExtractFd&& other) noexcept {
    // Without this check a self-move would make Reset close the descriptor it then keeps, and the
    // holder would end up empty.
    if (this != &other) {
        Reset(other.m_fd);
        other.m_fd = -1;
    }
    return *this;
}

void ExtractFd::Reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int ExtractFd::Close() {
    // An empty holder closes as success; otherwise the holder is emptied even when close fails,
    // and the error comes back as errno.
    if (m_fd < 0)
        return 0;
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0 ? 0 : errno;
}

// Splits on both slash kinds and drops empty and "." parts; it refuses a leading separator, any
// ".." part, and a drive letter before any kept part. Example: "a\\.\\b//c" gives {a, b, c};
// "a/../b", "./C:/x" and "/etc" give nothing; "" gives an empty list.
std::optional<std::vector<std::string>> SafeItemParts(std::string_view itemPath) {
    if (!itemPath.empty() && (itemPath[0] == '/' || itemPath[0] == '\\'))
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Running while start equals the size lets a trailing separator produce one last, empty part,
    // which is then dropped.
    while (start <= itemPath.size()) {
        std::size_t end = itemPath.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = itemPath.size();
        const std::string_view part = itemPath.substr(start, end - start);
        if (part == "..")
            return std::nullopt;
        if (parts.empty() && IsDriveSpec(part))
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// Resets item, then reads path, folder flag, attributes, modification time and size. A property of
// any type other than the expected one or empty fails the whole read, which GetStream reports as
// an unexpected property type.
bool ReadArchiveItem(const SevenZipLibrary& library, IInArchive* archive, std::uint32_t index,
                     ArchiveItem* item) {
    *item = ArchiveItem();
    PropValue value(library);
    auto read = [&](sz::PROPID id) {
        value.Clear();
        return archive->GetProperty(index, id, value.get()) == sz::S_OK;
    };

    if (!read(sz::kpidPath))
        return false;
    if (value->vt == sz::VT_BSTR) {
        if (value->bstrVal != nullptr)
            item->path = Utf8OfWide(value->bstrVal);
    } else if (value->vt != sz::VT_EMPTY) {
        return false;
    }

    if (!read(sz::kpidIsDir))
        return false;
    if (value->vt == sz::VT_BOOL)
        item->isFolder = value->boolVal != 0;
    else if (value->vt != sz::VT_EMPTY)
        return false;

    if (!read(sz::kpidAttrib))
        return false;
    if (value->vt == sz::VT_UI4) {
        const std::uint32_t attrib = value->ulVal;
        if (attrib & sz::kAttribDirectory)
            item->isFolder = true;
        // With the Unix extension flag, the high 16 bits are a POSIX st_mode: 0100644 << 16 gives
        // attributes 0644, no link and no folder. Without the flag only the read-only bit counts,
        // giving 0444 or 0666.
        if (attrib & sz::kAttribUnixExtension) {
            const mode_t mode = static_cast<mode_t>(attrib >> 16);
            item->attributes = mode & 07777;
            item->isLink = S_ISLNK(mode);
            if (S_ISDIR(mode))
                item->isFolder = true;
        } else {
            item->attributes = (attrib & sz::kAttribReadOnly) ? 0444 : 0666;
        }
    } else if (value->vt != sz::VT_EMPTY) {
        return false;
    }

    // Formats that keep POSIX modes or links apart from the attributes.
    if (read(sz::kpidPosixAttrib) && value->vt == sz::VT_UI4) {
        const mode_t mode = static_cast<mode_t>(value->ulVal);
        item->attributes = mode & 07777;
        item->isLink = item->isLink || S_ISLNK(mode);
    }
    // A non-empty symbolic or hard link target marks the item a link, and OpenItem refuses every
    // link item.
    for (sz::PROPID id : {sz::kpidSymLink, sz::kpidHardLink}) {
        if (read(id) && value->vt == sz::VT_BSTR && value->bstrVal != nullptr && value->bstrVal[0] != 0)
            item->isLink = true;
    }

    if (!read(sz::kpidMTime))
        return false;
    if (value->vt == sz::VT_FILETIME)
        item->mtime = TimespecOfFiletime(*value);
    else if (value->vt != sz::VT_EMPTY)
        return false;

    if (!read(sz::kpidSize))
        return false;
    // The size may come as a 64- or a 32-bit value; when empty, the item keeps its default size.
    if (value->vt == sz::VT_UI8)
        item->size = value->uhVal;
    else if (value->vt == sz::VT_UI4)
        item->size = value->ulVal;
    else if (value->vt != sz::VT_EMPTY)
        return false;
    return true;
}

// ---- CInFileStream ----

bool CInFileStream::Open(const char* path) {
    m_fd.Reset(::open(path, O_RDONLY | O_CLOEXEC));
    return m_fd.valid();
}

sz::HRESULT CInFileStream::QueryInterface(const sz::GUID& iid, void** out) {
    return Answer(iid, out,
                  {{sz::kIidIUnknown, static_cast<IInStream*>(this)},
                   {ISequentialInStream::kIid, static_cast<IInStream*>(this)},
                   {IInStream::kIid, static_cast<IInStream*>(this)},
                   {IStreamGetSize::kIid, static_cast<IStreamGetSize*>(this)}});
}

// From here reads go through ReadFollowed, and positions live in m_position instead of the
// descriptor's offset. The position starts again at 0, so this must be called before the library
// reads.
void CInFileStream::Follow(std::shared_ptr<PieceRanges> ranges, std::function<bool()> stop,
                           Successor successor) {
    m_ranges = std::move(ranges);
    m_stop = std::move(stop);
    m_successor = std::move(successor);
    m_position = 0;
    m_interrupted = RangeState::kPresent;
}

sz::HRESULT CInFileStream::ReadFollowed(void* data, std::uint32_t size, std::uint32_t* processed) {
    // Bytes left before the file's full length, capped at the request; at or past the end the read
    // succeeds with zero bytes.
    const std::int64_t want = std::clamp<std::int64_t>(m_ranges->Length() - m_position, 0, size);
    if (want == 0)
        return sz::S_OK;
    // The wait is for the first bytes of the read only: the decoder asks for a megabyte at a time
    // and takes less, so it goes on with what has arrived instead of waiting for a whole buffer (on a
    // small archive, for its end).
    constexpr std::int64_t kFirstBytes = 64 * 1024;
    std::int64_t ready = 0;
    while (ready == 0) {
        // Waits for at most 64 KiB from the position: a 1 MiB request waits for 65536 bytes, and
        // PresentFrom may then give more, up to want, when more has already arrived.
        RangeState state = m_ranges->Wait(m_position, std::min(want, kFirstBytes), m_stop);
        if (state == RangeState::kPresent) {
            // None when the file started again from zero in between: wait again.
            ready = m_ranges->PresentFrom(m_position, want);
            continue;
        }
        // When this file's ranges stop or end, the successor may hand over other ranges, and the
        // wait goes on against them at the same position.
        if ((state == RangeState::kStopped || state == RangeState::kEnded) && m_successor) {
            if (std::shared_ptr<PieceRanges> next = m_successor(m_ranges)) {
                m_ranges = std::move(next);
                continue;
            }
            // With no successor ranges, a stop requested meanwhile turns an ended wait into a
            // stop, so the decoder gets E_ABORT and not E_FAIL.
            if (m_stop && m_stop())
                state = RangeState::kStopped;
        }
        m_interrupted = state == RangeState::kEnded ? RangeState::kEnded : RangeState::kStopped;
        return m_interrupted == RangeState::kStopped ? sz::E_ABORT : sz::E_FAIL;
    }
    auto* out = static_cast<unsigned char*>(data);
    std::int64_t done = 0;
    // pread at the followed position leaves the descriptor's offset alone; a zero return means
    // bytes reported present are not in the file, and the read fails.
    while (done < ready) {
        const ssize_t n = ::pread(m_fd.get(), out + done, static_cast<std::size_t>(ready - done),
                                  static_cast<off_t>(m_position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return sz::E_FAIL;
        done += n;
    }
    m_position += done;
    if (processed != nullptr)
        *processed = static_cast<std::uint32_t>(done);
    return sz::S_OK;
}

sz::HRESULT CInFileStream::Read(void* data, std::uint32_t size, std::uint32_t* processed) {
    if (processed != nullptr)
        *processed = 0;
    if (m_ranges)
        return ReadFollowed(data, size, processed);
    // Without followed ranges this is a plain read at the descriptor's own offset; EINTR is
    // retried and a short read is passed on as it is.
    for (;;) {
        const ssize_t n = ::read(m_fd.get(), data, size);
        if (n >= 0) {
            if (processed != nullptr)
                *processed = static_cast<std::uint32_t>(n);
            return sz::S_OK;
        }
        if (errno != EINTR)
            return sz::E_FAIL;
    }
}

sz::HRESULT CInFileStream::Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* position) {
    // 7-Zip's origins 0, 1 and 2 map to SEEK_SET, SEEK_CUR and SEEK_END; any other origin is
    // refused.
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0)
        return sz::E_INVALIDARG;
    if (m_ranges) {
        // The temporary may be shorter than the file while pieces arrive: positions are the file's.
        const std::int64_t base = whence == SEEK_SET   ? 0
                                  : whence == SEEK_CUR ? m_position
                                                       : m_ranges->Length();
        // Only a result below zero is refused; seeking past the end is allowed. Example: SEEK_END
        // with -10 on a 100-byte file gives 90, and -200 is refused.
        if (offset < 0 && base < -offset)
            return sz::E_INVALIDARG;
        m_position = base + offset;
        if (position != nullptr)
            *position = static_cast<std::uint64_t>(m_position);
        return sz::S_OK;
    }
    const off_t at = ::lseek(m_fd.get(), static_cast<off_t>(offset), whence);
    if (at < 0)
        return sz::E_FAIL;
    if (position != nullptr)
        *position = static_cast<std::uint64_t>(at);
    return sz::S_OK;
}

sz::HRESULT CInFileStream::GetSize(std::uint64_t* size) {
    // While following, the size is the file's full length, not the shorter temporary on disk.
    if (m_ranges) {
        *size = static_cast<std::uint64_t>(m_ranges->Length());
        return sz::S_OK;
    }
    struct stat st {};
    if (::fstat(m_fd.get(), &st) != 0)
        return sz::E_FAIL;
    *size = static_cast<std::uint64_t>(st.st_size);
    return sz::S_OK;
}

// ---- CKv7zOpenCallBack ----

sz::HRESULT CKv7zOpenCallBack::QueryInterface(const sz::GUID& iid, void** out) {
    return Answer(iid, out,
                  {{sz::kIidIUnknown, static_cast<IProgress*>(this)},
                   {IProgress::kIid, static_cast<IProgress*>(this)},
                   {IArchiveOpenCallback::kIid, static_cast<IArchiveOpenCallback*>(this)}});
}

sz::HRESULT CKv7zOpenCallBack::SetTotal(std::uint64_t total) {
    m_total = total;
    if (m_sink != nullptr)
        m_sink->SetTotal(total);
    return sz::S_OK;
}

sz::HRESULT CKv7zOpenCallBack::SetCompleted(const std::uint64_t* completed) {
    if (m_sink != nullptr)
        m_sink->SetCompleted(completed);
    return sz::S_OK;
}

// The open callback's file and byte counts are ignored; these calls are only where a stop request
// is answered.
sz::HRESULT CKv7zOpenCallBack::SetTotal(const std::uint64_t*, const std::uint64_t*) {
    return m_sink != nullptr && m_sink->StopRequested() ? sz::E_ABORT : sz::S_OK;
}

sz::HRESULT CKv7zOpenCallBack::SetCompleted(const std::uint64_t*, const std::uint64_t*) {
    return m_sink != nullptr && m_sink->StopRequested() ? sz::E_ABORT : sz::S_OK;
}

// ---- CKv7zEctractCallback ----

CKv7zEctractCallback::CKv7zEctractCallback(ISevenZipCallback* sink, std::string outputFolder,
                                           const SevenZipLibrary* library, IInArchive* archive)
    : m_sink(sink), m_outputFolder(std::move(outputFolder)), m_library(library), m_archive(archive) {
    // The trailing slash lets item paths be appended directly, as m_diskPath is built in OpenItem.
    if (!m_outputFolder.empty() && m_outputFolder.back() != '/' && m_outputFolder.back() != '\\')
        m_outputFolder += '/';
    // Read once here and applied in SetOperationResult, because fchmod does not apply the umask
    // itself.
    m_umask = CurrentUmask();
}

CKv7zEctractCallback::~CKv7zEctractCallback() = default;

bool CKv7zEctractCallback::Init() {
    // An empty output folder means the current one. OpenFolderChain starts from a duplicate of
    // m_outputFd, so every item is placed relative to this descriptor, and extraction needs Init
    // to have returned true.
    const std::string folder = m_outputFolder.empty() ? std::string(".") : m_outputFolder;
    MakeDirectories(folder);
    m_outputFd.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return m_outputFd.valid();
}

void CKv7zEctractCallback::RefuseDownloadFolder(const std::string& finalFolder,
                                                const std::string& downloadFolder) {
    // Keeps the download folder's last name and its device and inode. Example: "/x/dl//" trims to
    // "/x/dl" and gives the name "dl". If stat fails, device and inode are left as they were.
    std::string folder = downloadFolder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    m_downloadName = folder.substr(folder.find_last_of('/') + 1);
    m_finalFolder = finalFolder;
    if (m_finalFolder.empty() || m_finalFolder.back() != '/')
        m_finalFolder += '/';
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        m_downloadDevice = st.st_dev;
        m_downloadInode = st.st_ino;
    }
}

bool CKv7zEctractCallback::IsDownloadFolder(const std::string& firstPart) const {
    if (m_downloadName.empty())
        return false;
    // An exact name match is refused outright. A variant in case only, such as "DL", is refused
    // only when lstat below the final folder finds the same device and inode.
    if (firstPart == m_downloadName)
        return true;
    // Another spelling names the same folder only where the file system ignores case: ask it.
    if (!SameLetters(firstPart, m_downloadName))
        return false;
    struct stat st {};
    return ::lstat((m_finalFolder + firstPart).c_str(), &st) == 0 && st.st_dev == m_downloadDevice &&
           st.st_ino == m_downloadInode;
}

sz::HRESULT CKv7zEctractCallback::QueryInterface(const sz::GUID& iid, void** out) {
    return Answer(iid, out,
                  {{sz::kIidIUnknown, static_cast<IArchiveExtractCallback*>(this)},
                   {IProgress::kIid, static_cast<IArchiveExtractCallback*>(this)},
                   {IArchiveExtractCallback::kIid, static_cast<IArchiveExtractCallback*>(this)},
                   {ICryptoGetTextPassword::kIid, static_cast<ICryptoGetTextPassword*>(this)}});
}

void CKv7zEctractCallback::NoteLocalFailure(const std::string& path) {
    // Only the first local failure is kept; an empty path stands for the output folder itself.
    if (m_localFailure.empty())
        m_localFailure = path.empty() ? m_outputFolder : path;
}

bool CKv7zEctractCallback::StopRequested() {
    if (m_stopped.load())
        return true;
    bool stop = false;
    if (m_sink != nullptr) {
        std::lock_guard<std::mutex> hold(m_sinkLock);
        stop = m_sink->StopRequested();
    }
    // Once the sink asks to stop, m_stopped latches, and later calls answer without taking the
    // lock or asking the sink.
    if (stop)
        m_stopped.store(true);
    return stop;
}

sz::HRESULT CKv7zEctractCallback::SetTotal(std::uint64_t total) {
    std::lock_guard<std::mutex> hold(m_sinkLock);
    m_total = total;
    if (m_sink != nullptr)
        m_sink->SetTotal(total);
    return sz::S_OK;
}

// The library's own count runs ahead of the disk (its decoder fills buffers on other threads before
// the items are written, and may report the whole block at once), so the sink hears the bytes of the
// items written so far instead; the library's calls are where a stop request is answered.
sz::HRESULT CKv7zEctractCallback::SetCompleted(const std::uint64_t*) {
    return StopRequested() ? sz::E_ABORT : sz::S_OK;
}

// Hands the sink the count at most once per step, and always the total.
void CKv7zEctractCallback::Advance(std::uint64_t completed) {
    if (completed <= m_completed && m_anyReported)
        return;
    m_completed = std::max(m_completed, completed);
    const std::uint64_t step = std::clamp<std::uint64_t>(m_total / 100, 1, kMaxProgressStep);
    if (m_anyReported && m_completed < m_reported + step && m_completed != m_total)
        return;
    m_anyReported = true;
    m_reported = m_completed;
    if (m_sink != nullptr)
        m_sink->SetCompleted(&m_reported);
}

// Sends the count left unreported by Advance, such as a last item that ended just short of a step.
void CKv7zEctractCallback::FlushProgress() {
    std::lock_guard<std::mutex> hold(m_sinkLock);
    if (m_anyReported && m_completed == m_reported)
        return;
    m_anyReported = true;
    m_reported = m_completed;
    if (m_sink != nullptr)
        m_sink->SetCompleted(&m_reported);
}

// Opens (creating where missing) the first count folders of parts below the output folder, refusing
// to pass through a symbolic link. An invalid descriptor when a folder cannot be made or entered.
ExtractFd CKv7zEctractCallback::OpenFolderChain(const std::vector<std::string>& parts, std::size_t count) {
    // Each part is opened relative to the previous descriptor with O_NOFOLLOW, so a planted link
    // fails the open. A missing folder is made with 0777 less the umask and opened again. A
    // failure leaves the descriptor invalid, which ends the loop.
    ExtractFd current(::dup(m_outputFd.get()));
    for (std::size_t i = 0; i < count && current.valid(); ++i) {
        const char* name = parts[i].c_str();
        int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            ::mkdirat(current.get(), name, 0777);
            fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        current.Reset(fd);
    }
    return current;
}

sz::HRESULT CKv7zEctractCallback::GetStream(std::uint32_t index, ISequentialOutStream** stream,
                                            std::int32_t askExtractMode) {
    if (stream == nullptr)
        return sz::E_INVALIDARG;
    *stream = nullptr;
    // Drops any output file still open from an earlier item before this one starts.
    m_outFile.Reset();
    if (m_library == nullptr || m_archive == nullptr)
        return sz::E_FAIL;
    try {
        ArchiveItem item;
        if (!ReadArchiveItem(*m_library, m_archive, index, &item)) {
            Console("ERROR: Unexpected property type of item " + std::to_string(index) + "\n");
            return sz::E_FAIL;
        }
        int fd = -1;
        const int rc = OpenItem(item, &fd, static_cast<ExtractMode>(askExtractMode));
        if (rc != 0)
            return rc;
        // Skipped, tested, refused and folder items leave *stream null with S_OK; only an opened
        // file is given m_stream, and the caller gets one reference to it.
        if (fd >= 0) {
            m_stream.AddRef();
            *stream = &m_stream;
        }
        return sz::S_OK;
    } catch (...) {
        return sz::E_OUTOFMEMORY;
    }
}

int CKv7zEctractCallback::OpenItem(const ArchiveItem& item, int* fd, ExtractMode mode) {
    m_outFile.Reset();
    if (fd != nullptr)
        *fd = -1;
    m_itemFailed = false;
    // An item without a path is named "[Content]" in console lines and becomes a file of that
    // name.
    m_itemPath = item.path && !item.path->empty() ? *item.path : std::string("[Content]");
    m_diskPath.clear();
    if (StopRequested())
        return kCallbackAbort;
    if (mode != ExtractMode::kExtract)
        return 0;
    m_attributes = item.attributes;
    m_isFolder = item.isFolder;
    m_mtime = item.mtime;
    m_size = item.size;

    const std::optional<std::vector<std::string>> parts = SafeItemParts(m_itemPath);
    // A refused item returns 0, so extraction goes on; m_itemFailed makes SetOperationResult count
    // it as an error. A file with no name parts, such as "./", would be the output folder itself.
    if (!parts || (!item.isFolder && parts->empty())) {
        Console("ERROR: Refused item outside the output folder " + m_itemPath + "\n");
        m_itemFailed = true;
        return 0;
    }
    if (!parts->empty() && IsDownloadFolder(parts->front())) {
        Console("ERROR: Refused item inside the installer's download folder " + m_itemPath + "\n");
        m_itemFailed = true;
        return 0;
    }
    std::string relative;
    for (const std::string& part : *parts)
        relative += (relative.empty() ? "" : "/") + part;
    m_diskPath = m_outputFolder + relative;
    if (item.isLink) {
        Console("ERROR: Refused link item " + m_itemPath + "\n");
        m_itemFailed = true;
        return 0;
    }

    if (item.isFolder) {
        // For a folder item, making the chain is the whole job; the descriptor is closed at once.
        if (!OpenFolderChain(*parts, parts->size()).valid()) {
            Console("ERROR: Can not create output folder " + m_diskPath + "\n");
            NoteLocalFailure(m_diskPath + "/");  // a folder must go there
            m_itemFailed = true;
        }
        return 0;
    }

    ExtractFd parent = OpenFolderChain(*parts, parts->size() - 1);
    if (!parent.valid()) {
        Console("can not open output file " + m_diskPath + "\n");
        NoteLocalFailure(m_diskPath);
        return kCallbackAbort;
    }
    const char* name = parts->back().c_str();
    struct stat st {};
    // Any existing entry is removed first, so the new file is never written through a link or into
    // another name's data; a read-only regular file is given owner write first. A folder of that
    // name cannot be unlinked, and extraction aborts.
    if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
            ::fchmodat(parent.get(), name, (st.st_mode & 07777) | S_IWUSR, 0);
        if (::unlinkat(parent.get(), name, 0) != 0) {
            Console("ERROR: Can not delete output file " + m_diskPath + "\n");
            NoteLocalFailure(m_diskPath);
            return kCallbackAbort;
        }
    }
    // Created 0666 less the umask; the item's own mode and time are applied in SetOperationResult,
    // before close.
    m_outFile.Reset(
        ::openat(parent.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!m_outFile.valid()) {
        Console("can not open output file " + m_diskPath + "\n");
        NoteLocalFailure(m_diskPath);
        return kCallbackAbort;
    }
    if (fd != nullptr)
        *fd = m_outFile.get();
    return 0;
}

sz::HRESULT CKv7zEctractCallback::PrepareOperation(std::int32_t askExtractMode) {
    m_mode = static_cast<ExtractMode>(askExtractMode);
    // kAsItGoes prints the mode word and path without a line end, and EndItemLine finishes the
    // line once the result is known.
    if (m_itemLines == ExtractItemLines::kAsItGoes)
        Console(ModeWord(m_mode) + m_itemPath);
    return sz::S_OK;
}

// The item's console line once it is done: the line end that kAsItGoes left open, the whole line of
// kWhole, and in the other modes why the item failed (7-Zip's console says that inside its lines).
void CKv7zEctractCallback::EndItemLine(std::int32_t result, int closeError) {
    if (m_itemLines == ExtractItemLines::kAsItGoes) {
        Console(closeError != 0 ? "\nERROR: Can not close output file " + m_diskPath + " : " +
                                      std::strerror(closeError) + "\n"
                                : std::string("\n"));
        return;
    }
    if (m_itemLines == ExtractItemLines::kWhole)
        Console(ModeWord(m_mode) + m_itemPath + "\n");
    if (closeError != 0)
        Console("ERROR: Can not close output file " + m_diskPath + " : " + std::strerror(closeError) + "\n");
    else if (result != kOpOk)
        Console("ERROR: " + ResultText(result) + " : " + m_itemPath + "\n");
}

sz::HRESULT CKv7zEctractCallback::SetOperationResult(std::int32_t result) {
    {
        std::lock_guard<std::mutex> hold(m_sinkLock);
        // Progress moves by the item's listed size, not by its written bytes, and the item's
        // running count goes back to 0, so after each item the count equals the sizes of the
        // finished files.
        if (m_mode == ExtractMode::kExtract && !m_isFolder)
            m_itemsDone += m_size;
        m_itemWritten = 0;
        Advance(m_itemsDone);
    }
    sz::HRESULT answer = sz::S_OK;
    if (result != kOpOk || m_itemFailed)
        ++m_numErrors;
    // These three results answer kCallbackStop; any other failure is only counted.
    if (result == kOpUnsupportedMethod || result == kOpDataError || result == kOpCrcError)
        answer = kCallbackStop;

    bool written = false;
    if (m_outFile.valid()) {
        if (m_mtime) {
            // UTIME_OMIT leaves the access time alone and sets only the modification time.
            const timespec times[2] = {{0, UTIME_OMIT}, *m_mtime};
            ::futimens(m_outFile.get(), times);
        }
        if (m_attributes)
            ::fchmod(m_outFile.get(), *m_attributes & 0777 & ~m_umask);
        const int closeError = CloseWritten(m_outFile);
        if (closeError != 0) {
            // The folder lost the file's last bytes, not the archive: a local failure, never a
            // damaged archive.
            EndItemLine(result, closeError);
            NoteLocalFailure(m_diskPath);
            ++m_numErrors;
            return sz::E_FAIL;
        }
        written = true;
    }
    // The sink hears of a file only when it was written in extract mode and the item carried
    // attributes.
    if (written && m_mode == ExtractMode::kExtract && m_attributes)
        FileDone(m_diskPath);
    EndItemLine(result, 0);
    return answer;
}

int CKv7zEctractCallback::FileDone(const std::string& path) {
    // Returns 1 when there is no path or no sink to tell, and 0 once the sink has been told under
    // the lock.
    if (path.empty() || m_sink == nullptr)
        return 1;
    std::lock_guard<std::mutex> hold(m_sinkLock);
    m_sink->FileDone(path);
    return 0;
}

sz::HRESULT CKv7zEctractCallback::CryptoGetTextPassword(sz::BSTR* password) {
    if (password != nullptr)
        *password = nullptr;
    Console("ERROR: the archive is encrypted and no password is known\n");
    // No password is ever supplied: any request is refused, with a console line.
    return sz::E_ABORT;
}

sz::HRESULT CKv7zEctractCallback::OutStream::QueryInterface(const sz::GUID& iid, void** out) {
    return Answer(iid, out, {{sz::kIidIUnknown, this}, {ISequentialOutStream::kIid, this}});
}

sz::HRESULT CKv7zEctractCallback::OutStream::Write(const void* data, std::uint32_t size,
                                                   std::uint32_t* processed) {
    if (processed != nullptr)
        *processed = 0;
    if (!m_owner.m_outFile.valid())
        return sz::E_FAIL;
    // A stop request aborts before any byte is written.
    if (m_owner.StopRequested())
        return sz::E_ABORT;
    if (!WriteFully(m_owner.m_outFile.get(), data, size)) {
        const int writeError = errno;
        // An item line left open ends first.
        const char* lineEnd = m_owner.m_itemLines == ExtractItemLines::kAsItGoes ? "\n" : "";
        Console(lineEnd + ("ERROR: Can not write output file " + m_owner.m_diskPath + " : ") +
                std::strerror(writeError) + "\n");
        m_owner.NoteLocalFailure(m_owner.m_diskPath);
        return sz::E_FAIL;
    }
    if (processed != nullptr)
        *processed = size;
    // Written bytes count toward progress under m_sinkLock, as the finished items' sizes plus this
    // item's bytes so far.
    std::lock_guard<std::mutex> hold(m_owner.m_sinkLock);
    m_owner.m_itemWritten += size;
    m_owner.Advance(m_owner.m_itemsDone + m_owner.m_itemWritten);
    return sz::S_OK;
}

}  // namespace orvex
