// A real proxy on 127.0.0.1 for tests: tinyproxy (HTTP, CONNECT included) or microsocks (SOCKS5),
// with or without a user and password, in a private folder. The port is chosen once, so a proxy
// stopped and started again is the same proxy to its clients. Outgoing connections leave from
// 127.0.0.2, so a server's access log tells a request that came through the proxy (127.0.0.2) from
// one that did not (127.0.0.1). The process dies with the thread that started it.
//
//   ProxyServer proxy(ProxyServer::Kind::Http, "user", "secret");
//   ASSERT_TRUE(proxy.Start()) << proxy.error();
//   setenv("http_proxy", proxy.Url().c_str(), 1);
//   ... run the code under test ...
//   EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:"), std::string::npos);
#pragma once

#include <sys/types.h>

#include <string>

namespace orvex::test {

// The source address of the proxies' outgoing connections.
inline constexpr const char* kProxyOutgoingAddress = "127.0.0.2";

class ProxyServer {
public:
    enum class Kind { Http, Socks5 };

    explicit ProxyServer(Kind kind, std::string user = {}, std::string password = {});
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Starts the proxy and waits until it accepts connections; false with error() otherwise.
    bool Start();
    void Stop();
    bool running() const { return pid_ > 0; }
    const std::string& error() const { return error_; }

    int Port() const { return port_; }
    // "http://[user:password@]127.0.0.1:<port>" or "socks5://...", with the credentials given (by
    // default the proxy's own).
    std::string Url() const { return UrlWith(user_, password_); }
    std::string UrlWith(const std::string& user, const std::string& password) const;

    // What the proxy logged: tinyproxy's log ("Request (file descriptor N): GET http://...",
    // "CONNECT 127.0.0.1:443"), microsocks' lines ("client[N] 127.0.0.1: connected to HOST:PORT").
    std::string Log() const;

private:
    Kind kind_;
    std::string user_;
    std::string password_;
    std::string dir_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace orvex::test
