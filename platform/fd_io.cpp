#include "platform/fd_io.h"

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

}  // namespace orvex
