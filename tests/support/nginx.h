// A real nginx on 127.0.0.1 for tests and benchmarks: one process per object, started in the
// constructor with a generated configuration in a private folder, stopped (SIGTERM, then SIGKILL)
// in the destructor. Each server block listens on a free port of its own.
//
//   TempDir root;                                   // what the servers serve
//   Nginx nginx({NginxServer::Https(root.path()),
//                NginxServer::Http(root.path()).WithLimitRate("100k")});
//   ASSERT_TRUE(nginx.ok()) << nginx.error();
//   std::string url = nginx.Url(0, "pkg/data.pkd");  // "https://127.0.0.1:<port>/pkg/data.pkd"
//   ... run the code under test ...
//   auto hits = nginx.WaitForAccesses(0, 1);          // what server 0 was asked, Range included
//
// Directives that belong in the http block (a limit_conn_zone a server's limit_conn names, a map)
// go in the constructor's second argument, taken verbatim.
//
// Byte ranges are on (nginx's static module), files are served as application/octet-stream, the
// connection is kept alive between requests unless the client closes it. TLS servers take their
// certificate from GetTestCa() (tests/support/test_ca.h); embed the test CA with ScopedTestCaTrust
// so the product trusts them. Started as root, nginx runs its process as root too ("user root;");
// otherwise it runs as the calling user. The process also dies with the thread that started it
// (PR_SET_PDEATHSIG), so a killed test leaves no server behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::test {

enum class NginxTls {
    None,       // plain HTTP
    Trusted,    // certificate from the test CA for 127.0.0.1 and localhost
    Untrusted,  // certificate for 127.0.0.1 and localhost from a CA nobody trusts
    WrongHost,  // certificate from the test CA that names another host
};

struct NginxServer {
    std::string root;  // document root (a folder the server may read)
    NginxTls tls = NginxTls::None;
    std::string limitRate;       // nginx limit_rate value per connection ("64k", "1m"); empty: none
    std::string limitRateAfter;  // bytes sent at full speed before limitRate applies ("1m"); empty: 0
    std::string extra;           // more directives for the server block, taken verbatim

    // Builders, so callers need no designated initialisers (which -Wextra flags when partial):
    //   NginxServer::Https(root).WithLimitRate("64k"), NginxServer::Http(root)
    static NginxServer Http(std::string root = {}) { return Make(std::move(root), NginxTls::None); }
    static NginxServer Https(std::string root = {}, NginxTls tls = NginxTls::Trusted) {
        return Make(std::move(root), tls);
    }
    NginxServer& WithLimitRate(std::string rate, std::string after = {}) {
        limitRate = std::move(rate);
        limitRateAfter = std::move(after);
        return *this;
    }
    NginxServer& WithExtra(std::string directives) {
        extra = std::move(directives);
        return *this;
    }

private:
    static NginxServer Make(std::string root, NginxTls tls) {
        NginxServer s;
        s.root = std::move(root);
        s.tls = tls;
        return s;
    }
};

// Ports the kernel has just handed out for 127.0.0.1, all distinct (empty when it could not give
// count). Another process may take one before a server binds it: a caller tries again with new ones.
std::vector<int> FreePorts(std::size_t count);

// One line of a server's access log.
struct NginxAccess {
    std::string method;          // "GET", "HEAD"
    std::string uri;             // the normalised path, without the query
    int status = 0;              // 200, 206, 404, 416 ...
    std::string range;           // the request's Range header ("bytes=1000000-"), empty when absent
    std::int64_t bytesSent = 0;  // body bytes nginx sent
};

class Nginx {
public:
    explicit Nginx(std::vector<NginxServer> servers, std::string httpDirectives = {});
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // True once every server accepts connections; otherwise error() says why.
    bool ok() const { return pid_ > 0; }
    const std::string& error() const { return error_; }

    int Port(std::size_t server) const { return ports_.at(server); }
    // "<scheme>://<host>:<port>/<path>"; the scheme follows the server's TLS setting. A leading '/'
    // of path is optional.
    std::string Url(std::size_t server, const std::string& path, const std::string& host = "127.0.0.1") const;

    // Every request the server has logged so far, in order.
    std::vector<NginxAccess> Accesses(std::size_t server) const;
    // nginx logs a request after its last byte went out, so a client may finish first: waits (at
    // most timeoutMs) until the server has logged at least count requests, and returns them.
    std::vector<NginxAccess> WaitForAccesses(std::size_t server, std::size_t count,
                                             int timeoutMs = 5000) const;
    // nginx's error log, for failure messages.
    std::string ErrorLog() const;

    // The folder holding the configuration, logs and temporary files.
    const std::string& Dir() const { return dir_; }

private:
    bool Start();
    void Stop();
    std::string Config() const;

    std::vector<NginxServer> servers_;
    std::string httpDirectives_;
    std::vector<int> ports_;
    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
};

}  // namespace orvex::test
