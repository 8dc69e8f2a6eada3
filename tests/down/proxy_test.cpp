// The proxy decision (override, environment through libproxy, all_proxy last, answers kept until
// forgotten) and what the plain-HTTP client sends to an HTTP proxy.
#include "down/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "down/http.h"
#include "tests/support/fault_server.h"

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
    static constexpr const char* kNames[] = {"http_proxy",
                                             "https_proxy",
                                             "all_proxy",
                                             "no_proxy",
                                             "HTTP_PROXY",
                                             "HTTPS_PROXY",
                                             "ALL_PROXY",
                                             "NO_PROXY",
                                             "ORVEX_PROXY",
                                             "DESKTOP_SESSION",
                                             "GNOME_DESKTOP_SESSION_ID",
                                             "KDE_FULL_SESSION"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string Describe(const std::vector<ProxyRoute>& routes) {
    std::string out;
    for (const ProxyRoute& r : routes) {
        out += r.kind == ProxyKind::Direct ? "direct" : r.kind == ProxyKind::Http ? "http " : "socks5 ";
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
        {"HTTP://proxy.lan", "http proxy.lan:80;"},
        {"http://u%40x:p%3Aw@10.0.0.1:8080/", "http 10.0.0.1:8080 as u@x/p:w;"},
        {"socks://10.0.0.1", "socks5 10.0.0.1:1080;"},
        {"socks5://u:p@10.0.0.1:9050", "socks5 10.0.0.1:9050 as u/p;"},
        {"socks5h://10.0.0.1:9050", "socks5 10.0.0.1:9050;"},
        {"direct://", "direct;"},
        {"https://proxy.lan:443", ""},
        {"socks4://10.0.0.1", ""},
        {"http://proxy.lan:99999", ""},
        {"proxy.lan:3128", ""},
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

}  // namespace
}  // namespace orvex
