#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvex {

namespace {

// Calls io(bytes done so far), which moves what it can of the rest and answers as write(2) does,
// until size bytes are moved; a call a signal interrupted is repeated, an error or an end fails.
template <class Io>
bool Fully(std::size_t size, Io io) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = io(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteFully(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    return Fully(size, [&](std::size_t done) { return ::write(fd, p + done, size - done); });
}

bool PWriteFully(int fd, const void* data, std::size_t size, off_t offset) {
    const char* p = static_cast<const char*>(data);
    return Fully(size, [&](std::size_t done) {
        return ::pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
    });
}

bool ReadFully(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    return Fully(size, [&](std::size_t done) { return ::read(fd, p + done, size - done); });
}

bool PReadFully(int fd, void* data, std::size_t size, off_t offset) {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int OpenOwnFile(const std::string& path, int flags, bool create, unsigned mode) {
    // Two rounds: a file that appears between a failed open and the O_EXCL create is opened.
    for (int round = 0; round < 2; ++round) {
        // O_NONBLOCK keeps a planted pipe from holding the open; it is refused just below.
        int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                errno = EINVAL;
                return -1;
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENOENT || !create) {
            return -1;
        }
        fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

}  // namespace orvex
