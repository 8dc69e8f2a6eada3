#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace orvex {

std::string RuntimeDirectory() {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
    if (dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

SingleInstance::SingleInstance(const std::string& name) {
    std::string path = RuntimeDirectory() + name + ".lock";
    // O_CLOEXEC: the game's updater, started at the end, must not inherit the guard.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        first_ = true;  // no lock file possible: do not keep the user from installing
        return;
    }
    first_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

SingleInstance::~SingleInstance() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace orvex
