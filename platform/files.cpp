#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fd_io.h"
#include "platform/resources.h"

namespace orvex {

bool FileExists(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    // No access rights are asked for, so an unreadable file still exists; a folder is not a file.
    struct stat st {};
    return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

std::uint32_t FileSize32(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size) & 0xFFFFFFFFu);
}

bool WriteResourceToFile(int number, const char* type, const std::string& path) {
    auto bytes = FindResource(number, type == nullptr ? "" : type);
    if (bytes.empty()) {
        return false;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteFully(fd, bytes.data(), bytes.size());
    return ::close(fd) == 0 && ok;
}

std::string TempDirectory() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
    if (dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

std::string MakeTempFolder() {
    std::string folder = TempDirectory() + "Aldmoor/";
    ::mkdir(folder.c_str(), 0755);
    return folder;
}

int WriteWebAssets(const std::string& folder) {
    struct Asset {
        const char* name;
        const char* type;
        int number;
    };
    static constexpr Asset kAssets[] = {
        {"jquery.min.js", "JS", 1056}, {"jquery.nicescroll.js", "JS", 1057}, {"style.css", "CSS", 1058},
        {"pop.png", "PNG", 6079},      {"agreement.html", "JS", 1059},
    };
    int written = 0;
    for (const Asset& a : kAssets) {
        if (WriteResourceToFile(a.number, a.type, folder + a.name)) {
            ++written;
        }
    }
    return written;
}

std::string ExecutablePath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string ProgramDirectory() {
    std::string exe = ExecutablePath();
    std::size_t slash = exe.find_last_of('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

bool MakeDirectories(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    std::string partial;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        partial = path.substr(0, slash);
        if (!partial.empty()) {
            ::mkdir(partial.c_str(), 0755);
        }
        pos = slash + 1;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace orvex
