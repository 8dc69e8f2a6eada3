#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>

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

std::int64_t FileSize64(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return -1;
    }
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(st.st_size);
}

bool WriteResourceToFile(int number, const char* type, const std::string& path) {
    auto bytes = FindResource(number, type == nullptr ? "" : type);
    if (bytes.empty()) {
        return false;
    }
    // A link in the last place of the path is never followed: a link planted where the program
    // unpacks its files would otherwise make it overwrite whatever the link names.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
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

bool IsPrivateFolder(std::string path) {
    // With a trailing '/' lstat would look through a link.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

// "Aldmoor/" in the user's runtime folder when that folder is the user's alone; "" otherwise or when
// the place is taken by a folder that is not private.
std::string RuntimeAssetFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        return {};
    }
    std::string base = runtime;
    if (base.back() != '/') {
        base += '/';
    }
    if (!IsPrivateFolder(base)) {
        return {};
    }
    const std::string folder = base + "Aldmoor/";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return IsPrivateFolder(folder) ? folder : std::string();
}

}  // namespace

namespace {

// The asset folder this process made in the temporary directory, if any.
struct MadeTempFolderState {
    std::mutex lock;
    std::string madeIn;
    std::string made;
};

MadeTempFolderState& MadeTemp() {
    static MadeTempFolderState state;
    return state;
}

}  // namespace

std::string MakeTempFolder() {
    if (std::string folder = RuntimeAssetFolder(); !folder.empty()) {
        return folder;
    }
    // No private runtime folder: a fresh one of our own in the temporary directory, made once per
    // process and temporary directory, so the page's writer and its reader meet in the same place.
    MadeTempFolderState& state = MadeTemp();
    std::lock_guard guard(state.lock);
    const std::string base = TempDirectory();
    if (base == state.madeIn && IsPrivateFolder(state.made)) {
        return state.made;
    }
    std::string pattern = base + "Aldmoor-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    state.madeIn = base;
    state.made = pattern + '/';
    return state.made;
}

void RemoveMadeTempFolder() {
    MadeTempFolderState& state = MadeTemp();
    std::lock_guard guard(state.lock);
    if (state.made.empty()) {
        return;
    }
    std::string folder = state.made;
    folder.pop_back();
    // Opened without following a link, and only while it is still ours: what is in it goes, what a
    // link in it names stays (unlinkat removes the link itself).
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    if (DIR* dir = ::fdopendir(fd)) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                (void)::unlinkat(fd, entry->d_name, 0);
            }
        }
        ::closedir(dir);  // closes fd
    } else {
        ::close(fd);
    }
    if (::rmdir(folder.c_str()) == 0) {
        state.made.clear();
        state.madeIn.clear();
    }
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
    if (folder.empty()) {
        return 0;  // no private folder: nothing is written anywhere else
    }
    int written = 0;
    for (const Asset& a : kAssets) {
        const std::string path = folder + a.name;
        bool ok = WriteResourceToFile(a.number, a.type, path);
        if (!ok && errno == ELOOP && ::unlink(path.c_str()) == 0) {
            // A link in our own folder: drop the link, not what it names, and write the file.
            ok = WriteResourceToFile(a.number, a.type, path);
        }
        written += ok ? 1 : 0;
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

bool IsLink(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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
