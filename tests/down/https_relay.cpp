/*
 * Relays loopback TCP connections to a target port, passing bytes through unchanged until one
 * connection's server-to-client bytes would pass passBytes_. There it either stops reading from
 * the server (stall) or closes both ends (drop). The constructor binds an ephemeral loopback port
 * and starts the accept thread. Each accepted client gets its own Pipe thread, kept in pipes_
 * under mutex_. Every loop polls with a short timeout so it notices stopping_ soon after the
 * destructor sets it.
 */
#include "tests/down/https_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace orvex::test {
namespace {

// Bounds how long the accept and pipe loops take to see stopping_ before they exit.
constexpr int kPollMs = 50;

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int ConnectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TcpRelay::TcpRelay(int targetPort, std::int64_t passBytes, Fault fault)
    : targetPort_(targetPort), passBytes_(passBytes), fault_(fault) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed port asks the kernel for a free one, and getsockname reads it back. On any
    // failure port_ stays 0, so ok() is false and no thread starts.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpRelay::~TcpRelay() {
    // The acceptor is joined before pipes_ is swapped out, so no new pipe thread can be added
    // after the swap.
    stopping_ = true;
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::vector<std::thread> pipes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pipes.swap(pipes_);
    }
    for (auto& t : pipes) {
        t.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

std::string TcpRelay::Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void TcpRelay::AcceptLoop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0) {
            continue;
        }
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        pipes_.emplace_back([this, client] { Pipe(client); });
    }
}

void TcpRelay::Pipe(int client) {
    int server = ConnectLoopback(targetPort_);
    std::int64_t forwarded = 0;  // server-to-client bytes of this connection
    bool stalled = false;
    char buffer[16384];
    while (server >= 0 && !stopping_) {
        // While stalled, no events are asked for on the server, so its bytes stay unread. The
        // client is still drained, so its close is still seen.
        pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(stalled ? 0 : POLLIN), 0}};
        if (::poll(p, 2, kPollMs) <= 0) {
            continue;
        }
        if (p[0].revents != 0) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;  // the client gave up or finished
            }
            // Once stalled, client bytes are read and dropped rather than forwarded.
            if (!stalled && !SendAll(server, buffer, static_cast<std::size_t>(n))) {
                break;
            }
        }
        if (!stalled && p[1].revents != 0) {
            ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            std::size_t pass = static_cast<std::size_t>(n);
            bool hit = false;
            // exchange lets only the first connection over the limit, across all pipes, take the
            // fault. With passBytes_ 500000, forwarded 490000 and n 16384, pass becomes 10000.
            if (forwarded + n > passBytes_ && !faultUsed_.exchange(true)) {
                hit = true;
                pass = static_cast<std::size_t>(std::max<std::int64_t>(0, passBytes_ - forwarded));
            }
            if (!SendAll(client, buffer, pass)) {
                break;
            }
            forwarded += static_cast<std::int64_t>(pass);
            if (hit && fault_ == Fault::kDrop) {
                break;
            }
            // A stalled connection stays open until the client closes or stopping_ is set.
            stalled = hit;
        }
    }
    if (server >= 0) {
        ::close(server);
    }
    ::close(client);
}

}  // namespace orvex::test
