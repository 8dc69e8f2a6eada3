#include "workflow/seven_zip_callbacks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/files.h"

namespace orvex {
namespace {

// Console lines go out whole and at once, so they stay readable beside other writers.
void Console(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The process umask, read without changing it (umask(2) would briefly change it for every thread).
mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

bool IsDriveSpec(std::string_view part) {
    return part.size() == 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

}  // namespace

ExtractFd& ExtractFd::operator=(ExtractFd&& other) noexcept {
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
    if (m_fd < 0)
        return 0;
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0 ? 0 : errno;
}

std::optional<std::vector<std::string>> SafeItemParts(std::string_view itemPath) {
    if (!itemPath.empty() && (itemPath[0] == '/' || itemPath[0] == '\\'))
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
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

// ---- CKv7zOpenCallBack ----

int CKv7zOpenCallBack::SetTotal(std::uint64_t total) {
    m_total = total;
    if (m_sink != nullptr)
        m_sink->SetTotal(total);
    return 0;
}

int CKv7zOpenCallBack::SetCompleted(const std::uint64_t* completed) {
    if (m_sink != nullptr)
        m_sink->SetCompleted(completed);
    return 0;
}

// ---- CKv7zEctractCallback ----

CKv7zEctractCallback::CKv7zEctractCallback(ISevenZipCallback* sink, std::string outputFolder)
    : m_sink(sink), m_outputFolder(std::move(outputFolder)) {
    if (!m_outputFolder.empty() && m_outputFolder.back() != '/' && m_outputFolder.back() != '\\')
        m_outputFolder += '/';
    m_umask = CurrentUmask();
}

CKv7zEctractCallback::~CKv7zEctractCallback() = default;

bool CKv7zEctractCallback::Init() {
    const std::string folder = m_outputFolder.empty() ? std::string(".") : m_outputFolder;
    MakeDirectories(folder);
    m_outputFd.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return m_outputFd.valid();
}

int CKv7zEctractCallback::SetTotal(std::uint64_t total) {
    if (m_sink != nullptr)
        m_sink->SetTotal(total);
    return 0;
}

int CKv7zEctractCallback::SetCompleted(const std::uint64_t* completed) {
    if (m_sink != nullptr)
        m_sink->SetCompleted(completed);
    return 0;
}

// Opens (creating where missing) the first count folders of parts below the output folder, refusing
// to pass through a symbolic link. An invalid descriptor when a folder cannot be made or entered.
ExtractFd CKv7zEctractCallback::OpenFolderChain(const std::vector<std::string>& parts, std::size_t count) {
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

int CKv7zEctractCallback::GetStream(const ArchiveItem& item, int* stream, ExtractMode mode) {
    m_outFile.Reset();
    if (stream != nullptr)
        *stream = -1;
    m_itemFailed = false;
    m_itemPath = item.path && !item.path->empty() ? *item.path : std::string("[Content]");
    m_diskPath.clear();
    if (mode != ExtractMode::kExtract)
        return 0;
    m_attributes = item.attributes;
    m_isFolder = item.isFolder;
    m_mtime = item.mtime;
    m_size = item.size;

    const std::optional<std::vector<std::string>> parts = SafeItemParts(m_itemPath);
    if (!parts || (!item.isFolder && parts->empty())) {
        Console("ERROR: Refused item outside the output folder " + m_itemPath + "\n");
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
        if (!OpenFolderChain(*parts, parts->size()).valid()) {
            Console("ERROR: Can not create output folder " + m_diskPath + "\n");
            m_itemFailed = true;
        }
        return 0;
    }

    ExtractFd parent = OpenFolderChain(*parts, parts->size() - 1);
    if (!parent.valid()) {
        Console("can not open output file " + m_diskPath + "\n");
        return kCallbackAbort;
    }
    const char* name = parts->back().c_str();
    struct stat st {};
    if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
            ::fchmodat(parent.get(), name, (st.st_mode & 07777) | S_IWUSR, 0);
        if (::unlinkat(parent.get(), name, 0) != 0) {
            Console("ERROR: Can not delete output file " + m_diskPath + "\n");
            return kCallbackAbort;
        }
    }
    m_outFile.Reset(
        ::openat(parent.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!m_outFile.valid()) {
        Console("can not open output file " + m_diskPath + "\n");
        return kCallbackAbort;
    }
    if (stream != nullptr)
        *stream = m_outFile.get();
    return 0;
}

int CKv7zEctractCallback::PrepareOperation(ExtractMode mode) {
    m_mode = mode;
    const char* verb = mode == ExtractMode::kExtract ? "Extracting  "
                       : mode == ExtractMode::kTest  ? "Testing     "
                                                     : "Skipping    ";
    Console(verb + m_itemPath);
    return 0;
}

int CKv7zEctractCallback::SetOperationResult(int result) {
    int answer = 0;
    if (result != kOpOk || m_itemFailed)
        ++m_numErrors;
    if (result == kOpUnsupportedMethod || result == kOpDataError || result == kOpCrcError)
        answer = kCallbackStop;

    bool written = false;
    if (m_outFile.valid()) {
        if (m_mtime) {
            const timespec times[2] = {{0, UTIME_OMIT}, *m_mtime};
            ::futimens(m_outFile.get(), times);
        }
        if (m_attributes)
            ::fchmod(m_outFile.get(), *m_attributes & 0777 & ~m_umask);
        const int closeError = m_outFile.Close();
        if (closeError != 0) {
            Console("\n");
            return closeError;
        }
        written = true;
    }
    if (written && m_mode == ExtractMode::kExtract && m_attributes)
        FileDone(m_diskPath);
    Console("\n");
    return answer;
}

int CKv7zEctractCallback::FileDone(const std::string& path) {
    if (path.empty() || m_sink == nullptr)
        return 1;
    m_sink->FileDone(path);
    return 0;
}

}  // namespace orvex
