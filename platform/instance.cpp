#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace orvex {

std::string RuntimeDirectory() {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
    if (dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

SingleInstance::SingleInstance(const std::string& name) : name_(name) {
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
    if (listen_ >= 0) {
        ::close(listen_);
        ::unlink(SocketPath().c_str());
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string SingleInstance::SocketPath() const {
    std::string path = RuntimeDirectory() + name_;
    // /tmp is everybody's: each user knocks on the door of their own installer.
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr || std::getenv("XDG_RUNTIME_DIR")[0] == '\0') {
        path += "-" + std::to_string(::geteuid());
    }
    return path + ".raise";
}

namespace {

bool SocketAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

int SingleInstance::Listen() {
    if (!first_ || listen_ >= 0) {
        return listen_;
    }
    sockaddr_un address;
    const std::string path = SocketPath();
    if (!SocketAddress(path, address)) {
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Whoever holds the guard owns the name: a socket left by an installer that died goes.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    listen_ = fd;
    return listen_;
}

bool SingleInstance::TakeKnock() {
    if (listen_ < 0) {
        return false;
    }
    const int peer = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
        return false;
    }
    ::close(peer);
    return true;
}

bool SingleInstance::KnockOnFirst() const {
    sockaddr_un address;
    if (!SocketAddress(SocketPath(), address)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

}  // namespace orvex
