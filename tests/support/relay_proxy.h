// Proxies of the tests' own, for what tinyproxy and microsocks do not offer: a SOCKS relay that
// speaks SOCKS4a as well as SOCKS5 and records how it was asked, a TLS front that makes an
// https:// proxy of an HTTP proxy behind it, and a TLS-inspecting CONNECT proxy (as a company's
// proxy does: it answers the tunnel with a certificate of its own CA and talks TLS to the host
// itself). Each listens on a free port of 127.0.0.1 and serves every connection on a thread of its
// own; the SOCKS relay and the inspecting proxy connect out from kProxyOutgoingAddress, so a
// server's access log tells what came through them. Destroying one stops it and joins its threads.
//
//   auto proxy = RelayProxy::Inspecting(GetTestCa().untrusted);
//   ASSERT_TRUE(proxy->ok()) << proxy->error();
//   setenv("https_proxy", proxy->Url().c_str(), 1);   // "http://127.0.0.1:<port>"
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_ca.h"

namespace orvex::test {

class RelayProxy {
public:
    // SOCKS4a (and SOCKS4 with an address) and SOCKS5 without authentication, on one port.
    static std::unique_ptr<RelayProxy> Socks();
    // TLS with `certificate` in front of the plain proxy at 127.0.0.1:backendPort.
    static std::unique_ptr<RelayProxy> TlsFront(int backendPort, const ServerCertificate& certificate);
    // A CONNECT proxy that ends each tunnel's TLS with `certificate` and opens its own to the host
    // (which it does not verify); anything but CONNECT is answered 405.
    static std::unique_ptr<RelayProxy> Inspecting(const ServerCertificate& certificate);

    ~RelayProxy();
    RelayProxy(const RelayProxy&) = delete;
    RelayProxy& operator=(const RelayProxy&) = delete;

    bool ok() const;
    const std::string& error() const;
    int Port() const;
    // "socks4a://127.0.0.1:<port>", "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>".
    std::string Url() const;
    // One line per request, in arrival order: "socks4a HOST:PORT", "socks5 address A.B.C.D:PORT",
    // "socks5 name HOST:PORT", "tls", "CONNECT HOST:PORT", "refused FIRST-LINE".
    std::vector<std::string> Requests() const;

    struct Impl;

private:
    explicit RelayProxy(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::test
