// Whole headless installations through each form of proxy a Linux user writes, as curl reads them,
// and through a TLS-inspecting proxy whose CA the user adds with SSL_CERT_FILE. The program runs
// as a child (orvex-headless-under-test) against two loopback nginx hosts that log each client's
// address and a statistics receiver; every proxy connects out from 127.0.0.2, so a request that
// went past the proxy shows as 127.0.0.1 in the hosts' logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "platform/files.h"
#include "tests/faults/child_process.h"
#include "tests/support/nginx.h"
#include "tests/support/proxy_server.h"
#include "tests/support/relay_proxy.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/telemetry/stats_receiver_process.h"
#include "tools/release-gen/release_gen.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;

// What a row expects of the run.
enum class Outcome {
    kThroughProxy,    // installed, every request through the proxy
    kDirect,          // installed, every request direct, the proxy never asked
    kProxyFails,      // not installed, the proxy named, nothing direct
    kCertificateBad,  // not installed: the inspecting proxy's certificate is not trusted
};

// The proxies a row may point at, started for it.
struct Proxies {
    std::unique_ptr<test::ProxyServer> tinyproxy;
    std::unique_ptr<test::ProxyServer> microsocks;
    std::unique_ptr<test::RelayProxy> relay;  // SOCKS4a, the TLS front or the inspecting proxy
    // Requests any of them saw, in their own words.
    std::string Seen() const {
        std::string seen;
        if (tinyproxy) {
            seen += tinyproxy->Log();
        }
        if (microsocks) {
            seen += microsocks->Log();
        }
        if (relay) {
            for (const std::string& line : relay->Requests()) {
                seen += line + "\n";
            }
        }
        return seen;
    }
};

struct FormRow {
    const char* name;
    const char* kind;  // "http", "socks5", "socks4a", "tls-front", "inspecting", "dead"
    // The child's proxy variables; "@" in a value stands for the proxy's address (127.0.0.1:port).
    std::vector<std::pair<std::string, std::string>> env;
    bool addInspectingCa;  // SSL_CERT_FILE names the inspecting proxy's CA
    Outcome outcome;
    const char* named;  // what the output names on failure ("@" for the proxy's address)
};

class HeadlessProxyForms : public ::testing::TestWithParam<FormRow> {
protected:
    static void SetUpTestSuite() {
        std::string error;
        release::ReleaseSpec spec;
        spec.gameFolder = game->path();
        spec.outFolder = tree->path();
        spec.level = 1;
        ready = release::GenerateGameFolder(game->path(), {}, &error) &&
                release::WriteRelease(spec, nullptr, &error);
        if (!ready) {
            std::fprintf(stderr, "%s\n", error.c_str());
        }
    }

    void SetUp() override {
        ASSERT_TRUE(ready);
        ASSERT_TRUE(test::GetTestCa().ok) << test::GetTestCa().error;
        for (auto* root : {&first, &second}) {
            fs::copy(tree->path(), root->path(), fs::copy_options::recursive);
        }
        std::vector<NginxServer> servers = {NginxServer::Http(first.path()), NginxServer::Http(second.path()),
                                            NginxServer::Https(first.path()),
                                            NginxServer::Https(second.path())};
        for (std::size_t i = 0; i < servers.size(); ++i) {
            servers[i].WithExtra("    access_log " + home / ("clients-" + std::to_string(i) + ".log") + ";");
        }
        nginx = std::make_unique<test::Nginx>(servers);
        ASSERT_TRUE(nginx->ok()) << nginx->error();
        config = "[config]\ndomainurl=" + nginx->Url(2, "") + "\nsourceip=" + nginx->Url(3, "") +
                 "\ndomainurlhttp=" + nginx->Url(0, "") + "\nsourceiphttp=" + nginx->Url(1, "") +
                 "\ninstallpath=Games/Aldmoor\n[lnks]\nisnormal=0\nautoUpdatelnkname=奥德摩尔登录器\n"
                 "playlnkname=奥德摩尔\n";
    }

    // The client address of every request the four hosts logged.
    std::vector<std::string> Clients() const {
        std::vector<std::string> clients;
        for (int i = 0; i < 4; ++i) {
            std::istringstream in(test::ReadFile(home / ("clients-" + std::to_string(i) + ".log")));
            for (std::string line; std::getline(in, line);) {
                clients.push_back(line.substr(0, line.find(' ')));
            }
        }
        return clients;
    }

    static inline std::unique_ptr<test::TempDir> game = std::make_unique<test::TempDir>();
    static inline std::unique_ptr<test::TempDir> tree = std::make_unique<test::TempDir>();
    static inline bool ready = false;

    test::TempDir home;
    test::TempDir first;
    test::TempDir second;
    std::unique_ptr<test::Nginx> nginx;
    std::string config;
};

std::string Replace(std::string text, const std::string& address) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + address.size())) {
        text.replace(at, 1, address);
    }
    return text;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_P(HeadlessProxyForms, EachFormIsReadAsCurlReadsIt) {
    const std::string program = ORVEX_HEADLESS_UNDER_TEST;
    if (::access(program.c_str(), X_OK) != 0) {
        GTEST_SKIP() << program << " is not reachable from here (the read-only copy of this suite)";
    }
    const FormRow& row = GetParam();
    const std::string kind = row.kind;
    const test::TestCa& ca = test::GetTestCa();

    Proxies proxies;
    int port = 0;
    if (kind == "http" || kind == "tls-front" || kind == "inspecting") {
        // The inspecting proxy takes CONNECT alone: plain HTTP goes through tinyproxy beside it.
        proxies.tinyproxy = std::make_unique<test::ProxyServer>(test::ProxyServer::Kind::Http);
        ASSERT_TRUE(proxies.tinyproxy->Start()) << proxies.tinyproxy->error();
        port = proxies.tinyproxy->Port();
    }
    if (kind == "socks5") {
        proxies.microsocks = std::make_unique<test::ProxyServer>(test::ProxyServer::Kind::Socks5);
        ASSERT_TRUE(proxies.microsocks->Start()) << proxies.microsocks->error();
        port = proxies.microsocks->Port();
    } else if (kind == "socks4a") {
        proxies.relay = test::RelayProxy::Socks();
    } else if (kind == "tls-front") {
        proxies.relay = test::RelayProxy::TlsFront(port, ca.trusted);
    } else if (kind == "inspecting") {
        proxies.relay = test::RelayProxy::Inspecting(ca.untrusted);
    } else if (kind == "dead") {
        const std::vector<int> free = test::FreePorts(1);
        ASSERT_EQ(free.size(), 1u);
        port = free[0];  // nothing listens there
    }
    if (proxies.relay) {
        ASSERT_TRUE(proxies.relay->ok()) << proxies.relay->error();
    }
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string relayAddress =
        proxies.relay ? "127.0.0.1:" + std::to_string(proxies.relay->Port()) : "";

    const std::string events = home / "events.jsonl";
    test::StatsReceiverProcess receiver("forms-key", "forms-secret", events);
    ASSERT_GT(receiver.Port(), 0);
    const std::string configPath = home / "config.ini";
    ASSERT_TRUE(test::WriteFile(configPath, config));
    ASSERT_TRUE(MakeDirectories(home / "tmp"));
    std::vector<std::pair<std::string, std::string>> env = {
        {"ORVEX_FAULTS_CA", ca.caFile},
        {"ORVEX_FAULTS_FREE_GB", "100"},
        {"ORVEX_FAULTS_REPORT_URL", receiver.EventUrl()},
        {"ORVEX_FAULTS_REPORT_KEY", "forms-key"},
        {"ORVEX_FAULTS_REPORT_SECRET", "forms-secret"},
        {"TMPDIR", home / "tmp"},
        {"HOME", home.path()},
        {"XDG_CONFIG_HOME", home / "config"},
        {"SSL_CERT_FILE", row.addInspectingCa ? ca.otherCaFile : ""},
    };
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
          "NO_PROXY", "ORVEX_PROXY", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) {
        env.emplace_back(name, "");
    }
    for (const auto& [name, value] : row.env) {
        // "@" is the proxy the row is about; "%" the relay in front of (or beside) tinyproxy.
        std::string text = Replace(value, address);
        if (const std::size_t at = text.find('%'); at != std::string::npos) {
            text.replace(at, 1, relayAddress);
        }
        env.emplace_back(name, text);
    }

    faults::ChildProcess child;
    const std::string installDir = home / "Games/Aldmoor";
    ASSERT_TRUE(child.Start({program, configPath, installDir}, env, home.path(), home / "stderr.txt"));
    const int status = child.Wait(120000);
    const std::string transcript = child.Transcript() + test::ReadFile(home / "stderr.txt");
    const std::vector<std::string> clients = Clients();
    const std::string seen = proxies.Seen();
    std::printf("[ figures ] %s: exit %d, %zu host requests\n", row.name, status, clients.size());

    switch (row.outcome) {
        case Outcome::kThroughProxy: {
            ASSERT_EQ(status, 0) << transcript;
            EXPECT_TRUE(FileExists(installDir + "/data_1.pkd"));
            EXPECT_GE(clients.size(), 5u);
            for (const std::string& client : clients) {
                EXPECT_EQ(client, test::kProxyOutgoingAddress) << "a request went past the proxy\n" << seen;
            }
            // The release identifier (plain HTTP) and the reports went through it as well, and no
            // step failed on the way (a header the proxy hands on in pieces is no error).
            EXPECT_FALSE(receiver.WaitForLines(1).empty());
            for (const std::string& line : receiver.Lines()) {
                EXPECT_EQ(line.find("\"EventID\":\"Error\""), std::string::npos) << line;
            }
            const std::string reportPort = ":" + std::to_string(receiver.Port());
            EXPECT_GT(Count(seen, reportPort), 0u) << "no report through the proxy\n" << seen;
            EXPECT_GT(Count(seen, ":" + std::to_string(nginx->Port(0))), 0u) << seen;
            if (kind == "tls-front") {
                EXPECT_GT(Count(seen, "tls\n"), 0u) << seen;
            }
            if (kind == "inspecting") {
                EXPECT_GT(Count(seen, "CONNECT 127.0.0.1:" + std::to_string(nginx->Port(2))), 0u) << seen;
            }
            break;
        }
        case Outcome::kDirect:
            ASSERT_EQ(status, 0) << transcript;
            EXPECT_GE(clients.size(), 5u);
            for (const std::string& client : clients) {
                EXPECT_EQ(client, "127.0.0.1");
            }
            EXPECT_FALSE(receiver.WaitForLines(1).empty()) << "the reports went nowhere";
            EXPECT_EQ(Count(seen, "Request (file descriptor"), 0u) << "the proxy was asked\n" << seen;
            break;
        case Outcome::kProxyFails:
        case Outcome::kCertificateBad:
            EXPECT_NE(status, 0) << transcript;
            EXPECT_NE(transcript.find(Replace(row.named, address)), std::string::npos) << transcript;
            EXPECT_EQ(transcript.find("installed into"), std::string::npos) << transcript;
            if (row.outcome == Outcome::kProxyFails) {
                // Nothing went directly instead: not a file, not the release identifier, not a report.
                EXPECT_TRUE(clients.empty()) << "a request went past the proxy";
                EXPECT_TRUE(receiver.Lines().empty()) << "a report went past the proxy";
            } else {
                // The inspecting proxy's certificate was refused: no HTTPS request reached a host.
                EXPECT_NE(seen.find("client refused the inspecting certificate"), std::string::npos) << seen;
                for (int i : {2, 3}) {
                    EXPECT_TRUE(test::ReadFile(home / ("clients-" + std::to_string(i) + ".log")).empty());
                }
            }
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HeadlessProxyForms,
    ::testing::Values(
        FormRow{"host_and_port_alone",
                "http",
                {{"http_proxy", "@"}, {"https_proxy", "@"}},
                false,
                Outcome::kThroughProxy,
                ""},
        // What --proxy http://... sets.
        FormRow{"http_url_named_for_the_run",
                "http",
                {{"ORVEX_PROXY", "http://@"}},
                false,
                Outcome::kThroughProxy,
                ""},
        FormRow{"https_proxy_over_tls",
                "tls-front",
                {{"all_proxy", "https://%"}},
                false,
                Outcome::kThroughProxy,
                ""},
        FormRow{"socks5", "socks5", {{"all_proxy", "socks5://@"}}, false, Outcome::kThroughProxy, ""},
        FormRow{"socks5h_named_for_the_run",
                "socks5",
                {{"ORVEX_PROXY", "socks5h://@"}},
                false,
                Outcome::kThroughProxy,
                ""},
        FormRow{"socks4a", "socks4a", {{"all_proxy", "socks4a://%"}}, false, Outcome::kThroughProxy, ""},
        FormRow{"no_proxy_star",
                "http",
                {{"http_proxy", "@"}, {"https_proxy", "@"}, {"all_proxy", "@"}, {"no_proxy", "*"}},
                false,
                Outcome::kDirect,
                ""},
        FormRow{"named_for_the_run_and_down",
                "dead",
                {{"ORVEX_PROXY", "http://@"}, {"no_proxy", "*"}},
                false,
                Outcome::kProxyFails,
                "代理服务器 @ 无法连接"},
        FormRow{"named_for_the_run_and_not_a_proxy",
                "dead",
                {{"ORVEX_PROXY", "ftp://@"}},
                false,
                Outcome::kProxyFails,
                "代理服务器 ftp://@ 无法使用 (ORVEX_PROXY"},
        FormRow{"all_proxy_not_a_proxy",
                "dead",
                {{"all_proxy", "gopher://@"}},
                false,
                Outcome::kProxyFails,
                "(all_proxy: the scheme"},
        FormRow{"inspecting_proxy_without_its_ca",
                "inspecting",
                {{"http_proxy", "@"}, {"https_proxy", "http://%"}},
                false,
                Outcome::kCertificateBad,
                "not installed"},
        FormRow{"inspecting_proxy_with_ssl_cert_file",
                "inspecting",
                {{"http_proxy", "@"}, {"https_proxy", "http://%"}},
                true,
                Outcome::kThroughProxy,
                ""}),
    [](const ::testing::TestParamInfo<FormRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvex
