#include "down/proxy_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "down/curl_ca.h"

namespace orvex {
namespace {

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

constexpr int kChunk = 16384;
constexpr int kHandshakeSeconds = 10;

bool SetTimeouts(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Waits until fd is ready for what the TLS call asked for; false when it never is.
bool WaitFor(int fd, int sslError) {
    pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, -1) > 0;
}

// Pumps bytes both ways until either side closes or fails; owns everything it uses, so the client
// may close its end at any moment.
void Relay(CtxPtr ctx, SslPtr ssl, Socket tcp, Socket inner) {
    (void)ctx;
    const int flags = ::fcntl(tcp.Get(), F_GETFL);
    ::fcntl(tcp.Get(), F_SETFL, flags | O_NONBLOCK);
    // The client's end sees EOF the moment this thread stops relaying.
    char buffer[kChunk];
    for (;;) {
        if (SSL_pending(ssl.get()) == 0) {
            pollfd fds[2] = {{tcp.Get(), POLLIN, 0}, {inner.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(inner.Get(), buffer, sizeof buffer, 0);
                if (n <= 0) {
                    return;
                }
                for (ssize_t sent = 0; sent < n;) {
                    const int w = SSL_write(ssl.get(), buffer + sent, static_cast<int>(n - sent));
                    if (w > 0) {
                        sent += w;
                        continue;
                    }
                    const int e = SSL_get_error(ssl.get(), w);
                    if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !WaitFor(tcp.Get(), e)) {
                        return;
                    }
                }
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
        }
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) {
            const int e = SSL_get_error(ssl.get(), n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                continue;  // a record not yet whole: back to waiting
            }
            return;
        }
        // Every record that has already arrived goes on in one piece, as the bytes of a direct
        // connection would: an answer's header split over records reaches the client whole.
        bool closed = false;
        while (n < static_cast<int>(sizeof buffer)) {
            const int more = SSL_read(ssl.get(), buffer + n, static_cast<int>(sizeof buffer) - n);
            if (more <= 0) {
                const int e = SSL_get_error(ssl.get(), more);
                closed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
                break;
            }
            n += more;
        }
        if (!SendAll(inner.Get(), buffer, static_cast<std::size_t>(n)) || closed) {
            return;
        }
    }
}

}  // namespace

std::string WrapInProxyTls(Socket& tcp, const std::string& proxyHost, int seconds, Socket* plain) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        tcp.Close();
        return "TLS 初始化失败";
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The same trust as the HTTPS transfers: the embedded roots and those the environment adds.
    if (LoadCaBundleQuiet(nullptr, ctx.get(), nullptr) != CURLE_OK) {
        tcp.Close();
        return "没有可用的根证书";
    }
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), tcp.Get()) != 1) {
        tcp.Close();
        return "TLS 初始化失败";
    }
    in_addr v4{};
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (::inet_pton(AF_INET, proxyHost.c_str(), &v4) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(param, proxyHost.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), proxyHost.c_str());
        X509_VERIFY_PARAM_set1_host(param, proxyHost.c_str(), 0);
    }
    // A proxy that accepts the connection and then says nothing cannot hold the caller for ever,
    // whatever time-outs (none, for the reports) the connection came with.
    SetTimeouts(tcp.Get(), kHandshakeSeconds);
    ERR_clear_error();
    if (SSL_connect(ssl.get()) != 1) {
        const long verify = SSL_get_verify_result(ssl.get());
        std::string why = verify != X509_V_OK
                              ? std::string("的证书不受信任 (") + X509_verify_cert_error_string(verify) + ")"
                              : std::string("TLS 握手失败");
        ERR_clear_error();
        tcp.Close();
        return why;
    }
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        tcp.Close();
        return "无法建立本地通道";
    }
    Socket outer(pair[0]);
    Socket inner(pair[1]);
    if (seconds > 0) {
        SetTimeouts(outer.Get(), seconds);
    }
    try {
        std::thread(Relay, std::move(ctx), std::move(ssl), std::move(tcp), std::move(inner)).detach();
    } catch (const std::system_error&) {
        return "无法建立本地通道";
    }
    *plain = std::move(outer);
    return {};
}

}  // namespace orvex
