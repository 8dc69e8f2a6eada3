#include "tests/support/relay_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "tests/support/proxy_server.h"

namespace orvex::test {
namespace {

enum class Mode { Socks, TlsFront, Inspecting };

// Owns one descriptor and closes it when destroyed; -1 means none.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    // Swapping hands the previous descriptor to the moved-from object, which closes it when it
    // goes away, as the temporaries assigned in Start do.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// One side of a relayed connection: a socket, with TLS on it or not.
struct End {
    int fd;
    SSL* ssl;
    // Returns the count read, or zero or less at end of stream or on error, through TLS when ssl
    // is set and from the socket otherwise.
    long Read(char* buffer, int size) const {
        return ssl != nullptr ? SSL_read(ssl, buffer, size) : ::recv(fd, buffer, size, 0);
    }
    // Loops until all size bytes are out, advancing data after each partial write; any zero or
    // negative return gives false. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    bool Write(const char* data, long size) const {
        while (size > 0) {
            const long n = ssl != nullptr ? SSL_write(ssl, data, static_cast<int>(size))
                                          : ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= n;
        }
        return true;
    }
    // Plaintext already decrypted into OpenSSL's buffer does not make the socket readable, so Pump
    // asks this before it polls.
    bool Pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
};

// Calls recv until count bytes have arrived; end of stream, an error or the receive timeout set in
// Accept gives false.
bool ReadExactly(int fd, char* out, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, out + got, count - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one byte at a time up to a zero byte, which is not stored; 1024 bytes without one count as
// failure.
bool ReadZeroEnded(int fd, std::string* out) {
    for (char c = 1; out->size() < 1024;) {
        if (!ReadExactly(fd, &c, 1)) {
            return false;
        }
        if (c == '\0') {
            return true;
        }
        out->push_back(c);
    }
    return false;
}

// A connection to host:port from the proxies' outgoing address; -1 when it fails.
int ConnectOut(const std::string& host, int port) {
    // Only an IPv4 literal or the name localhost is accepted; any other name gives -1, as no
    // lookup is made.
    in_addr address{};
    if (host == "localhost") {
        address.s_addr = htonl(INADDR_LOOPBACK);
    } else if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
        return -1;
    }
    // Binding to kProxyOutgoingAddress before connect makes the connection leave from that
    // address, which is how a server's log tells relayed requests apart.
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, kProxyOutgoingAddress, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = address;
    // On any failure here s closes the socket as the function returns.
    if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        return -1;
    }
    // Clearing s.fd passes ownership to the caller, so s's destructor leaves it open.
    const int fd = s.fd;
    s.fd = -1;
    return fd;
}

}  // namespace

struct RelayProxy::Impl {
    Mode mode = Mode::Socks;
    int backendPort = 0;
    // Certificate shown to clients in TlsFront and Inspecting modes; clientCtx is the Inspecting
    // proxy's side toward the host.
    CtxPtr serverCtx;
    CtxPtr clientCtx;
    Fd listener;
    // The destructor writes to stopWrite; Accept and every Pump poll stopRead.
    Fd stopRead;
    Fd stopWrite;
    // Zero until Start succeeds; ok() and Url() go by it.
    int port = 0;
    std::string error;
    // Guards requests and threads, which the acceptor, the serving threads and the test's thread
    // all touch.
    mutable std::mutex lock;
    std::vector<std::string> requests;
    std::vector<std::thread> threads;
    std::thread acceptor;

    void Record(std::string line) {
        std::lock_guard guard(lock);
        requests.push_back(std::move(line));
    }

    bool Start() {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            error = "pipe";
            return false;
        }
        stopRead = Fd(pipeFds[0]);
        stopWrite = Fd(pipeFds[1]);
        listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener.fd < 0 ||
            ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.fd, 64) != 0 ||
            ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            error = std::string("listen: ") + std::strerror(errno);
            return false;
        }
        port = ntohs(address.sin_port);
        // The acceptor starts only after port is set, so Url() is right as soon as Start returns.
        acceptor = std::thread([this] { Accept(); });
        return true;
    }

    void Accept() {
        for (;;) {
            pollfd fds[2] = {{listener.fd, POLLIN, 0}, {stopRead.fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            // Any event on the stop pipe, its closing included, ends the loop; the undrained byte
            // keeps it readable.
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            // The new thread owns the client descriptor through Fd and closes it when Serve
            // returns.
            const int client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            // A client that stops halfway through a handshake cannot keep the proxy from stopping.
            timeval limit{};
            // After 10 seconds without data a blocked recv fails, so ReadExactly returns false and
            // the thread can end.
            limit.tv_sec = 10;
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // The lock keeps the destructor from taking the list while a thread is added.
            std::lock_guard guard(lock);
            threads.emplace_back([this, client] { Serve(Fd(client)); });
        }
    }

    // Pumps bytes between a and b until either closes or the proxy stops.
    void Pump(const End& a, const End& b) {
        char buffer[16384];
        for (;;) {
            // Buffered TLS plaintext is served before polling, a before b, since poll would not
            // report it.
            const End* ready = a.Pending() ? &a : b.Pending() ? &b : nullptr;
            if (ready == nullptr) {
                pollfd fds[3] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}, {stopRead.fd, POLLIN, 0}};
                if (::poll(fds, 3, -1) < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return;
                }
                if (fds[2].revents != 0) {
                    return;
                }
                // With both readable a goes first; POLLHUP or POLLERR also count as ready, and the
                // read that follows then returns zero or less and ends the pump.
                ready = fds[0].revents != 0 ? &a : fds[1].revents != 0 ? &b : nullptr;
                if (ready == nullptr) {
                    continue;
                }
            }
            const End& other = ready == &a ? b : a;
            const long n = ready->Read(buffer, sizeof buffer);
            // Any end of stream, read error or failed write ends the relay for both sides; the
            // callers' Fd objects then close both sockets.
            if (n <= 0 || !other.Write(buffer, n)) {
                return;
            }
        }
    }

    void Serve(Fd client) {
        switch (mode) {
            case Mode::Socks:
                ServeSocks(client);
                break;
            case Mode::TlsFront:
                ServeTlsFront(client);
                break;
            case Mode::Inspecting:
                ServeInspecting(client);
                break;
        }
        // Clears this thread's OpenSSL error queue, which failed handshakes leave filled, before
        // the thread ends.
        ERR_clear_error();
    }

    // The version byte picks the branch: 4 is SOCKS4, 5 is SOCKS5, anything else closes the
    // connection. head holds the fixed part of either request.
    void ServeSocks(const Fd& client) {
        char head[8];
        if (!ReadExactly(client.fd, head, 1)) {
            return;
        }
        std::string host;
        int port = 0;
        if (head[0] == 4) {
            std::string user;
            // SOCKS4 request: version, command, port and IPv4 address, eight bytes in all, then a
            // zero-ended user id; only command 1, CONNECT, goes on.
            if (!ReadExactly(client.fd, head + 1, 7) || head[1] != 1 || !ReadZeroEnded(client.fd, &user)) {
                return;
            }
            // The port is big-endian: bytes 0x01 0xBB give 443.
            port = (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
            const unsigned char* ip = reinterpret_cast<const unsigned char*>(head + 4);
            // An address 0.0.0.x with x nonzero is the SOCKS4a sign that a zero-ended host name
            // follows the user id.
            const bool named = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
            if (named) {
                if (!ReadZeroEnded(client.fd, &host)) {
                    return;
                }
            } else {
                char text[INET_ADDRSTRLEN];
                host = ::inet_ntop(AF_INET, ip, text, sizeof text);
            }
            Record(std::string(named ? "socks4a " : "socks4 ") + host + ":" + std::to_string(port) +
                   (user.empty() ? "" : " user " + user));
            Fd out(ConnectOut(host, port));
            // Code 0x5a grants the request and 0x5b rejects it; a rejected client is closed right
            // after the reply.
            const char answer[8] = {0, static_cast<char>(out.fd >= 0 ? 0x5a : 0x5b), 0, 0, 0, 0, 0, 0};
            if (::send(client.fd, answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer || out.fd < 0) {
                return;
            }
            Pump(End{client.fd, nullptr}, End{out.fd, nullptr});
            return;
        }
        // SOCKS5 greeting: version 5, a method count and that many method bytes, which are read
        // and ignored.
        if (head[0] != 5 || !ReadExactly(client.fd, head + 1, 1)) {
            return;
        }
        char methods[255];
        if (!ReadExactly(client.fd, methods, static_cast<unsigned char>(head[1]))) {
            return;
        }
        // The reply 05 00 picks no authentication whatever was offered; the request must then be
        // version, command, reserved, address type, with command 1, CONNECT.
        if (::send(client.fd, "\x05\x00", 2, MSG_NOSIGNAL) != 2 || !ReadExactly(client.fd, head, 4) ||
            head[1] != 1) {
            return;
        }
        std::string line;
        // Address type 1 is four IPv4 bytes and 3 a length byte with that many name bytes; type 4
        // (IPv6) or any other closes the connection.
        if (head[3] == 1) {
            unsigned char ip[4];
            if (!ReadExactly(client.fd, reinterpret_cast<char*>(ip), 4)) {
                return;
            }
            char text[INET_ADDRSTRLEN];
            host = ::inet_ntop(AF_INET, ip, text, sizeof text);
            line = "socks5 address ";
        } else if (head[3] == 3) {
            char length = 0;
            if (!ReadExactly(client.fd, &length, 1)) {
                return;
            }
            // A length of zero reads nothing and leaves host empty, so ConnectOut fails and the
            // client gets code 5.
            host.resize(static_cast<unsigned char>(length));
            if (!ReadExactly(client.fd, host.data(), host.size())) {
                return;
            }
            line = "socks5 name ";
        } else {
            return;
        }
        unsigned char portBytes[2];
        if (!ReadExactly(client.fd, reinterpret_cast<char*>(portBytes), 2)) {
            return;
        }
        port = (portBytes[0] << 8) | portBytes[1];
        Record(line + host + ":" + std::to_string(port));
        Fd out(ConnectOut(host, port));
        // Ten-byte reply: version 5, code 0 for success or 5 for connection refused, a reserved
        // byte, address type 1, then a zero address and port.
        const char answer[10] = {5, static_cast<char>(out.fd >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
        if (::send(client.fd, answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer || out.fd < 0) {
            return;
        }
        Pump(End{client.fd, nullptr}, End{out.fd, nullptr});
    }

    // Ends the client's TLS with serverCtx and relays the plaintext to the backend proxy. "tls" is
    // recorded before the backend is reached, so a failed backend connection still leaves that
    // line.
    void ServeTlsFront(const Fd& client) {
        SslPtr ssl(SSL_new(serverCtx.get()));
        if (!ssl || SSL_set_fd(ssl.get(), client.fd) != 1 || SSL_accept(ssl.get()) != 1) {
            Record("tls handshake failed");
            return;
        }
        Record("tls");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(backendPort));
        // Unlike ConnectOut, this socket is not bound to kProxyOutgoingAddress.
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Fd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (out.fd < 0 || ::connect(out.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            return;
        }
        Pump(End{client.fd, ssl.get()}, End{out.fd, nullptr});
        // Sends close_notify after the pump ends; the result is not checked.
        SSL_shutdown(ssl.get());
    }

    // Reading the head one byte at a time takes nothing past the blank line, so the client's TLS
    // ClientHello stays in the socket for SSL_accept. Reading stops at 8192 bytes and the head is
    // parsed as it is.
    void ServeInspecting(const Fd& client) {
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
            if (!ReadExactly(client.fd, &c, 1)) {
                return;
            }
            head.push_back(c);
        }
        const std::string first = head.substr(0, head.find("\r\n"));
        std::string target;
        if (first.rfind("CONNECT ", 0) == 0) {
            target = first.substr(8, first.find(' ', 8) - 8);
        }
        // The last colon splits host from port; a target without one, and so every non-CONNECT
        // request, gets 405.
        const std::size_t colon = target.rfind(':');
        if (colon == std::string::npos) {
            Record("refused " + first);
            const char refusal[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
            ::send(client.fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL);
            return;
        }
        Record("CONNECT " + target);
        Fd out(ConnectOut(target.substr(0, colon), std::atoi(target.c_str() + colon + 1)));
        const std::string answer =
            out.fd >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
        if (::send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(answer.size()) ||
            out.fd < 0) {
            return;
        }
        // Inside the tunnel the proxy acts as the server with its own certificate; a client that
        // rejects it fails SSL_accept, and that is recorded.
        SslPtr inside(SSL_new(serverCtx.get()));
        if (!inside || SSL_set_fd(inside.get(), client.fd) != 1 || SSL_accept(inside.get()) != 1) {
            Record("client refused the inspecting certificate");
            return;
        }
        // The proxy's own TLS to the host, with verification turned off in Inspecting; a failure
        // here records nothing.
        SslPtr outside(SSL_new(clientCtx.get()));
        if (!outside || SSL_set_fd(outside.get(), out.fd) != 1 || SSL_connect(outside.get()) != 1) {
            return;
        }
        // Plaintext passes through the proxy between the two TLS sessions.
        Pump(End{client.fd, inside.get()}, End{out.fd, outside.get()});
        SSL_shutdown(inside.get());
        SSL_shutdown(outside.get());
    }
};

// Start's result is not looked at here; ok() tells whether the proxy listens.
std::unique_ptr<RelayProxy> RelayProxy::Socks() {
    auto impl = std::make_unique<Impl>();
    impl->mode = Mode::Socks;
    impl->Start();
    return std::unique_ptr<RelayProxy>(new RelayProxy(std::move(impl)));
}

namespace {

// Loads a PEM certificate and key into a server context; on failure it sets error, clears the
// OpenSSL error queue and returns null.
CtxPtr ServerContext(const ServerCertificate& certificate, std::string* error) {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx ||
        SSL_CTX_use_certificate_file(ctx.get(), certificate.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = "cannot load " + certificate.certFile;
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

}  // namespace

std::unique_ptr<RelayProxy> RelayProxy::TlsFront(int backendPort, const ServerCertificate& certificate) {
    auto impl = std::make_unique<Impl>();
    impl->mode = Mode::TlsFront;
    impl->backendPort = backendPort;
    // Without a server context Start is skipped, so port stays zero and ok() is false with error
    // set.
    impl->serverCtx = ServerContext(certificate, &impl->error);
    if (impl->serverCtx) {
        impl->Start();
    }
    return std::unique_ptr<RelayProxy>(new RelayProxy(std::move(impl)));
}

std::unique_ptr<RelayProxy> RelayProxy::Inspecting(const ServerCertificate& certificate) {
    auto impl = std::make_unique<Impl>();
    impl->mode = Mode::Inspecting;
    impl->serverCtx = ServerContext(certificate, &impl->error);
    // If only this context fails, Start is skipped and error stays as it was.
    impl->clientCtx.reset(SSL_CTX_new(TLS_client_method()));
    if (impl->serverCtx && impl->clientCtx) {
        SSL_CTX_set_verify(impl->clientCtx.get(), SSL_VERIFY_NONE, nullptr);
        impl->Start();
    }
    return std::unique_ptr<RelayProxy>(new RelayProxy(std::move(impl)));
}

RelayProxy::RelayProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// One byte on the stop pipe wakes the acceptor and every Pump. The acceptor is joined first, so no
// thread joins the list after it is taken; the client threads are then joined outside the lock,
// which their Record calls need. A thread blocked in a handshake read ends only at its 10-second
// timeout.
RelayProxy::~RelayProxy() {
    if (impl_->stopWrite.fd >= 0) {
        const char byte = 0;
        (void)::write(impl_->stopWrite.fd, &byte, 1);
    }
    if (impl_->acceptor.joinable()) {
        impl_->acceptor.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(impl_->lock);
        threads.swap(impl_->threads);
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

bool RelayProxy::ok() const {
    return impl_->port > 0;
}

const std::string& RelayProxy::error() const {
    return impl_->error;
}

int RelayProxy::Port() const {
    return impl_->port;
}

// Socks mode advertises socks4a although SOCKS5 is served on the same port.
std::string RelayProxy::Url() const {
    const char* scheme = impl_->mode == Mode::Socks      ? "socks4a://"
                         : impl_->mode == Mode::TlsFront ? "https://"
                                                         : "http://";
    return scheme + std::string("127.0.0.1:") + std::to_string(impl_->port);
}

// Returns a copy taken under the lock, so the caller's vector does not change as later requests
// arrive.
std::vector<std::string> RelayProxy::Requests() const {
    std::lock_guard guard(impl_->lock);
    return impl_->requests;
}

}  // namespace orvex::test
