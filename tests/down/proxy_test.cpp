// The proxy decision (override, the environment as curl reads it, libproxy, answers kept until
// forgotten), the values it accepts, and what the plain-HTTP client sends to each kind of proxy.
#include "down/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "down/http.h"
#include "tests/support/fault_server.h"
#include "tests/support/proxy_server.h"
#include "tests/support/relay_proxy.h"
#include "tests/support/test_ca.h"

namespace orvex {
namespace {

using EnvList = std::vector<std::pair<const char*, const char*>>;

// Clears every variable the decision reads, sets the given ones, and forgets earlier answers;
// puts the previous values back at the end.
class ProxyEnv {
public:
    explicit ProxyEnv(const EnvList& set) {
        for (const char* name : kNames) {
            const char* old = ::getenv(name);
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        for (const auto& [name, value] : set) {
            ::setenv(name, value, 1);
        }
        ForgetProxyAnswers();
    }
    ~ProxyEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        ForgetProxyAnswers();
    }

private:
    static constexpr const char* kNames[] = {"SSL_CERT_FILE",   "SSL_CERT_DIR",
                                             "CURL_CA_BUNDLE",  "http_proxy",
                                             "https_proxy",     "all_proxy",
                                             "no_proxy",        "HTTP_PROXY",
                                             "HTTPS_PROXY",     "ALL_PROXY",
                                             "NO_PROXY",        "ORVEX_PROXY",
                                             "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                             "KDE_FULL_SESSION"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

const char* KindName(ProxyKind kind) {
    switch (kind) {
        case ProxyKind::Direct:
            return "direct";
        case ProxyKind::Http:
            return "http ";
        case ProxyKind::Https:
            return "https ";
        case ProxyKind::Socks4a:
            return "socks4a ";
        case ProxyKind::Socks5:
            return "socks5 ";
        case ProxyKind::Socks5h:
            return "socks5h ";
    }
    return "?";
}

std::string Describe(const std::vector<ProxyRoute>& routes) {
    std::string out;
    for (const ProxyRoute& r : routes) {
        if (r.IsUnusable()) {
            out += "unusable " + r.origin + ";";
            continue;
        }
        out += KindName(r.kind);
        if (!r.IsDirect()) {
            out += r.Name();
            if (!r.user.empty()) {
                out += " as " + r.user + "/" + r.password;
            }
        }
        out += ";";
    }
    return out;
}

TEST(Proxy, ParsesTheUrlsItMeetsAndRefusesOthers) {
    struct Row {
        const char* text;
        const char* routes;  // "" for refused
    };
    const Row rows[] = {
        {"http://proxy.lan:3128", "http proxy.lan:3128;"},
        // curl's default port, whatever the scheme but https://.
        {"HTTP://proxy.lan", "http proxy.lan:1080;"},
        {"proxy.lan:3128", "http proxy.lan:3128;"},
        {"u:p@proxy.lan:3128", "http proxy.lan:3128 as u/p;"},
        {"http://u%40x:p%3Aw@10.0.0.1:8080/", "http 10.0.0.1:8080 as u@x/p:w;"},
        {"https://proxy.lan", "https proxy.lan:443;"},
        {"https://proxy.lan:8443", "https proxy.lan:8443;"},
        {"socks4a://10.0.0.1", "socks4a 10.0.0.1:1080;"},
        {"socks://10.0.0.1", "socks5h 10.0.0.1:1080;"},
        {"socks5://u:p@10.0.0.1:9050", "socks5 10.0.0.1:9050 as u/p;"},
        {"socks5h://10.0.0.1:9050", "socks5h 10.0.0.1:9050;"},
        {"http://[::1]:3128", "http ::1:3128;"},
        {"direct://", "direct;"},
        {"socks4://10.0.0.1", ""},
        {"ftp://proxy.lan:21", ""},
        {"http://proxy.lan:99999", ""},
        {"http://proxy.lan:", ""},
        {"http://:3128", ""},
        {"proxy.lan", ""},
        {"u:p@proxy.lan", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        ProxyRoute route;
        const bool ok = ParseProxyUrl(row.text, &route);
        EXPECT_EQ(ok ? Describe({route}) : "", row.routes) << row.text;
    }
}

TEST(Proxy, NoProxyMatchesHostsDomainsAndPorts) {
    struct Row {
        const char* list;
        const char* host;
        int port;
        bool matches;
    };
    const Row rows[] = {
        {"*", "cdn.example.com", 443, true},
        {"example.com", "cdn.example.com", 443, true},
        {".example.com", "cdn.example.com", 443, true},
        {"example.com", "example.com", 80, true},
        {"example.com", "badexample.com", 80, false},
        {"localhost, 127.0.0.1", "127.0.0.1", 18080, true},
        {"127.0.0.1:18080", "127.0.0.1", 18080, true},
        {"127.0.0.1:18080", "127.0.0.1", 18443, false},
        {"", "127.0.0.1", 80, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(NoProxyMatches(row.list, row.host, row.port), row.matches)
            << row.list << " / " << row.host << ":" << row.port;
    }
}

TEST(Proxy, DecidesFromOverrideEnvironmentAndAllProxyInThatOrder) {
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        const char* url;
        const char* routes;
    };
    const std::vector<Row> rows = {
        {"nothing set", {}, "http://cdn.example.com/a", "direct;"},
        {"http_proxy",
         {{"http_proxy", "http://10.0.0.1:3128"}},
         "http://cdn.example.com/a",
         "http 10.0.0.1:3128;"},
        {"https_proxy for https",
         {{"http_proxy", "http://10.0.0.1:3128"}, {"https_proxy", "http://10.0.0.2:3128"}},
         "https://cdn.example.com/a",
         "http 10.0.0.2:3128;"},
        {"socks in the environment",
         {{"http_proxy", "socks5://10.0.0.3:1080"}},
         "http://cdn.example.com/a",
         "socks5 10.0.0.3:1080;"},
        {"all_proxy last",
         {{"all_proxy", "socks5://u:p@10.0.0.4"}},
         "https://cdn.example.com/a",
         "socks5 10.0.0.4:1080 as u/p;"},
        {"all_proxy under no_proxy",
         {{"all_proxy", "socks5://10.0.0.4"}, {"no_proxy", ".example.com"}},
         "https://cdn.example.com/a",
         "direct;"},
        {"no_proxy over http_proxy",
         {{"http_proxy", "http://10.0.0.1:3128"}, {"no_proxy", "cdn.example.com"}},
         "http://cdn.example.com/a",
         "direct;"},
        {"override over everything",
         {{"http_proxy", "http://10.0.0.1:3128"}, {"ORVEX_PROXY", "socks5://10.0.0.9:1080"}},
         "http://cdn.example.com/a",
         "socks5 10.0.0.9:1080;"},
        {"override to direct",
         {{"all_proxy", "http://10.0.0.1:3128"}, {"ORVEX_PROXY", "direct"}},
         "http://cdn.example.com/a",
         "direct;"},
        {"host:port in https_proxy is an HTTP proxy",
         {{"https_proxy", "10.0.0.2:3128"}},
         "https://cdn.example.com/a",
         "http 10.0.0.2:3128;"},
        {"HTTPS_PROXY in capitals",
         {{"HTTPS_PROXY", "https://10.0.0.2:8443"}},
         "https://cdn.example.com/a",
         "https 10.0.0.2:8443;"},
        {"no_proxy '*' for plain HTTP",
         {{"http_proxy", "http://10.0.0.1:3128"}, {"no_proxy", "*"}},
         "http://cdn.example.com/a",
         "direct;"},
        {"no_proxy '*' for all_proxy",
         {{"all_proxy", "socks5h://10.0.0.4"}, {"NO_PROXY", "*"}},
         "https://cdn.example.com/a",
         "direct;"},
        {"the override ignores no_proxy",
         {{"ORVEX_PROXY", "10.0.0.9:3128"}, {"no_proxy", "*"}},
         "https://cdn.example.com/a",
         "http 10.0.0.9:3128;"},
        {"an unusable https_proxy is never direct",
         {{"https_proxy", "ftp://10.0.0.5"}},
         "https://cdn.example.com/a",
         "unusable https_proxy;"},
        {"an unusable all_proxy is never direct",
         {{"all_proxy", "socks4://10.0.0.5"}},
         "http://cdn.example.com/a",
         "unusable all_proxy;"},
        {"an unusable override is never direct",
         {{"ORVEX_PROXY", "gopher://10.0.0.5"}, {"https_proxy", "http://10.0.0.1:3128"}},
         "https://cdn.example.com/a",
         "unusable ORVEX_PROXY;"},
        {"an unusable value under no_proxy is not asked for",
         {{"https_proxy", "ftp://10.0.0.5"}, {"no_proxy", ".example.com"}},
         "https://cdn.example.com/a",
         "direct;"},
    };
    for (const Row& row : rows) {
        ProxyEnv env(row.env);
        EXPECT_EQ(Describe(ProxiesFor(row.url)), row.routes) << row.name;
    }
}

// Asked once per host: a setting changed afterwards counts only once the answers are forgotten, as
// Continue does.
TEST(Proxy, AnswersAreKeptPerHostUntilForgotten) {
    ProxyEnv env(EnvList{{"http_proxy", "http://10.0.0.1:3128"}});
    EXPECT_EQ(Describe(ProxiesFor("http://a.example.com/x")), "http 10.0.0.1:3128;");
    ::setenv("http_proxy", "http://10.0.0.2:3128", 1);
    EXPECT_EQ(Describe(ProxiesFor("http://a.example.com/y")), "http 10.0.0.1:3128;");
    EXPECT_EQ(Describe(ProxiesFor("http://b.example.com/y")), "http 10.0.0.2:3128;");
    ForgetProxyAnswers();
    EXPECT_EQ(Describe(ProxiesFor("http://a.example.com/y")), "http 10.0.0.2:3128;");
}

// Through an HTTP proxy the request line carries the absolute URL and the proxy's credentials
// ride along; the content host's name is left for the proxy to resolve.
TEST(Proxy, PlainHttpRequestsGoToTheProxyWithTheAbsoluteUrl) {
    test::FaultServer proxy;
    proxy.SetHandler(test::ServeFile("1000", false));
    const std::string proxyUrl = "http://player:Pw%2F1@127.0.0.1:" + std::to_string(proxy.Port());
    ProxyEnv env(EnvList{{"http_proxy", proxyUrl.c_str()}});
    char buffer[16] = {};
    std::size_t length = 0;
    ASSERT_EQ(HttpFetch("http://content.invalid:18080/version.dat", buffer, sizeof buffer, &length), 1);
    EXPECT_EQ(std::string(buffer, length), "1000");
    const std::vector<std::string> requests = proxy.Requests();
    ASSERT_FALSE(requests.empty());
    for (const std::string& request : requests) {
        EXPECT_EQ(request.rfind("GET http://content.invalid:18080/version.dat HTTP/1.1\r\n", 0), 0u)
            << request;
        // "player:Pw/1" in Base64.
        EXPECT_NE(request.find("\r\nProxy-Authorization: Basic cGxheWVyOlB3LzE=\r\n"), std::string::npos)
            << request;
        EXPECT_NE(request.find("\r\nHost: content.invalid\r\n"), std::string::npos) << request;
    }
}

// A proxy that refuses the credentials is asked once, and the failure names it.
TEST(Proxy, RefusedCredentialsNameTheProxyAndAreNotRetried) {
    test::FaultServer proxy;
    proxy.SetHandler([](const std::string&, int) {
        return test::Reply::Whole(test::HttpResponseWithLength(
            407, {{"Proxy-Authenticate", "Basic realm=\"p\""}, {"Connection", "close"}}, ""));
    });
    const std::string proxyUrl = "http://player:wrong@127.0.0.1:" + std::to_string(proxy.Port());
    ProxyEnv env(EnvList{{"http_proxy", proxyUrl.c_str()}});
    StopFlag stop{0};
    EXPECT_EQ(HttpGetLength("http://content.invalid/version.dat", &stop), -1);
    EXPECT_EQ(proxy.Requests().size(), 1u);
    const std::string fault = LastProxyFault();
    EXPECT_NE(fault.find("代理服务器 127.0.0.1:" + std::to_string(proxy.Port())), std::string::npos) << fault;
    EXPECT_NE(fault.find("407"), std::string::npos) << fault;
    EXPECT_EQ(fault.find("wrong"), std::string::npos) << fault;
}

// A proxy that is down is named as such, and an HTTPS URL's proxy is checked with CONNECT.
TEST(Proxy, DiagnosisNamesAProxyThatIsDownOrRefusesTheTunnel) {
    test::FaultServer refusing;
    refusing.SetHandler([](const std::string&, int) {
        return test::Reply::Whole(test::HttpResponseWithLength(403, {}, ""));
    });
    const std::string port = std::to_string(refusing.Port());
    {
        ProxyEnv env(EnvList{{"https_proxy", ("http://127.0.0.1:" + port).c_str()}});
        EXPECT_EQ(DiagnoseProxy("https://cdn.example.com/a", nullptr),
                  "代理服务器 127.0.0.1:" + port + " 拒绝了请求 (403)");
        ASSERT_FALSE(refusing.Requests().empty());
        EXPECT_EQ(refusing.Requests()[0].rfind("CONNECT cdn.example.com:443 HTTP/1.1\r\n", 0), 0u);
    }
    {
        ProxyEnv env(EnvList{{"https_proxy", "http://127.0.0.1:1"}});
        EXPECT_EQ(DiagnoseProxy("https://cdn.example.com/a", nullptr), "代理服务器 127.0.0.1:1 无法连接");
        EXPECT_EQ(LastProxyFault(), "代理服务器 127.0.0.1:1 无法连接");
    }
    ProxyEnv none(EnvList{});
    EXPECT_EQ(DiagnoseProxy("https://cdn.example.com/a", nullptr), "");
}

// Each SOCKS form asks the proxy the way curl does: socks4a:// and socks5h:// hand it the name,
// socks5:// resolves the name here and hands it the address.
TEST(Proxy, EachSocksFormAsksTheProxyAsCurlDoes) {
    test::FaultServer host;
    host.SetHandler(test::ServeFile("1000", false));
    const std::unique_ptr<test::RelayProxy> socks = test::RelayProxy::Socks();
    ASSERT_TRUE(socks->ok()) << socks->error();
    const std::string hostPort = std::to_string(host.Port());
    const std::string proxyPort = std::to_string(socks->Port());
    struct Row {
        std::string scheme;
        std::string asked;
    };
    const Row rows[] = {
        {"socks4a://", "socks4a localhost:" + hostPort},
        {"socks5://", "socks5 address 127.0.0.1:" + hostPort},
        {"socks5h://", "socks5 name localhost:" + hostPort},
    };
    std::size_t seen = 0;
    for (const Row& row : rows) {
        const std::string proxy = row.scheme + "127.0.0.1:" + proxyPort;
        ProxyEnv env(EnvList{{"http_proxy", proxy.c_str()}});
        char buffer[16] = {};
        std::size_t length = 0;
        ASSERT_EQ(HttpFetch(("http://localhost:" + hostPort + "/version.dat").c_str(), buffer, sizeof buffer,
                            &length),
                  1)
            << row.scheme;
        EXPECT_EQ(std::string(buffer, length), "1000");
        const std::vector<std::string> asked = socks->Requests();
        ASSERT_GT(asked.size(), seen) << row.scheme;
        for (std::size_t i = seen; i < asked.size(); ++i) {
            EXPECT_EQ(asked[i], row.asked);
        }
        seen = asked.size();
    }
}

// https:// is an HTTP proxy behind TLS: the plain-HTTP request (absolute URL, credentials) goes
// over TLS to the proxy, whose certificate is checked against the same roots as the content hosts'
// (the embedded ones, plus SSL_CERT_FILE's); a proxy that fails that check is named and asked
// nothing. The scripted server behind the TLS front plays the HTTP proxy.
TEST(Proxy, AnHttpsProxyCarriesPlainHttpOverVerifiedTls) {
    ASSERT_TRUE(test::GetTestCa().ok) << test::GetTestCa().error;
    test::FaultServer proxy;
    proxy.SetHandler(test::ServeFile("1000", false));
    test::ScopedTestCaTrust trust;
    const std::string url = "http://content.invalid:18080/version.dat";
    auto fetch = [&](const test::RelayProxy& front, const char* certFile) {
        const std::string value = "https://player:Pw%2F1@" + front.Url().substr(8);
        ProxyEnv env(EnvList{{"http_proxy", value.c_str()}});
        if (certFile != nullptr) {
            ::setenv("SSL_CERT_FILE", certFile, 1);
        }
        char buffer[16] = {};
        std::size_t length = 0;
        const int ok = HttpFetch(url.c_str(), buffer, sizeof buffer, &length);
        return ok == 1 ? std::string(buffer, length) : "failed: " + LastProxyFault();
    };

    const std::unique_ptr<test::RelayProxy> trusted =
        test::RelayProxy::TlsFront(proxy.Port(), test::GetTestCa().trusted);
    ASSERT_TRUE(trusted->ok()) << trusted->error();
    EXPECT_EQ(fetch(*trusted, nullptr), "1000");
    EXPECT_FALSE(trusted->Requests().empty());
    const std::vector<std::string> requests = proxy.Requests();
    ASSERT_FALSE(requests.empty());
    for (const std::string& request : requests) {
        EXPECT_EQ(request.rfind("GET http://content.invalid:18080/version.dat HTTP/1.1\r\n", 0), 0u)
            << request;
        EXPECT_NE(request.find("\r\nProxy-Authorization: Basic cGxheWVyOlB3LzE=\r\n"), std::string::npos)
            << request;
    }

    // A proxy whose certificate comes from a CA nothing trusts: named, and asked nothing.
    const std::unique_ptr<test::RelayProxy> other =
        test::RelayProxy::TlsFront(proxy.Port(), test::GetTestCa().untrusted);
    ASSERT_TRUE(other->ok()) << other->error();
    const std::string refused = fetch(*other, nullptr);
    EXPECT_EQ(
        refused.rfind("failed: 代理服务器 127.0.0.1:" + std::to_string(other->Port()) + " 的证书不受信任", 0),
        0u)
        << refused;
    EXPECT_EQ(proxy.Requests().size(), requests.size());
    // Its CA added with SSL_CERT_FILE, it serves; the embedded roots still count beside it.
    EXPECT_EQ(fetch(*other, test::GetTestCa().otherCaFile.c_str()), "1000");
    EXPECT_EQ(fetch(*trusted, test::GetTestCa().otherCaFile.c_str()), "1000");
}

// A value that names no proxy fails every connection with a text that names the value (without
// its password) and where it came from; nothing goes directly instead.
TEST(Proxy, AnUnusableValueFailsEveryConnectionAndNamesIt) {
    test::FaultServer host;
    host.SetHandler(test::ServeFile("1000", false));
    const std::string port = std::to_string(host.Port());
    const std::string value = "ftp://player:Pw-secret@127.0.0.1:" + port;
    const std::string expected =
        "代理服务器 ftp://***@127.0.0.1:" + port + " 无法使用 (ORVEX_PROXY: the scheme";
    ProxyEnv env(EnvList{{"ORVEX_PROXY", value.c_str()}});
    char buffer[16] = {};
    std::size_t length = 0;
    EXPECT_EQ(
        HttpFetch(("http://127.0.0.1:" + port + "/version.dat").c_str(), buffer, sizeof buffer, &length), 0);
    EXPECT_TRUE(host.Requests().empty());
    EXPECT_EQ(LastProxyFault().rfind(expected, 0), 0u) << LastProxyFault();
    EXPECT_EQ(LastProxyFault().find("Pw-secret"), std::string::npos);
    ForgetProxyAnswers();
    EXPECT_EQ(DiagnoseProxy("https://127.0.0.1:" + port + "/a", nullptr).rfind(expected, 0), 0u);
}

}  // namespace
}  // namespace orvex
