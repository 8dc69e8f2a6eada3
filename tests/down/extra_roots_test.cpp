// Roots the environment adds to HTTPS trust, as OpenSSL and curl users add a company's CA: each of
// SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE makes a host signed by that CA trusted, and none
// of them takes the embedded roots' place. Two loopback nginx servers: one signed by the embedded
// (test) CA, one by a second CA that only the environment can add.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "down/curl_length.h"
#include "down/proxy.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVariables[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "ORVEX_PROXY",
                                      "https_proxy",   "HTTPS_PROXY",  "all_proxy",      "ALL_PROXY"};

// Sets one variable (after clearing the others) for its life.
class TrustEnv {
public:
    TrustEnv(const char* name, const std::string& value) {
        for (const char* n : kVariables) {
            const char* old = ::getenv(n);
            saved_.emplace_back(n, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(n);
        }
        if (name != nullptr) {
            ::setenv(name, value.c_str(), 1);
        }
        ForgetProxyAnswers();
    }
    ~TrustEnv() {
        for (const auto& [n, value] : saved_) {
            if (value) {
                ::setenv(n, value->c_str(), 1);
            } else {
                ::unsetenv(n);
            }
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A folder as c_rehash leaves it: the certificate under its subject hash.
std::string HashedFolder(const TempDir& dir, const std::string& pemFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(pemFile.c_str(), "r"), &std::fclose);
    if (!in) {
        return {};
    }
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(in.get(), nullptr, nullptr, nullptr),
                                                &X509_free);
    if (!cert) {
        return {};
    }
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    fs::copy_file(pemFile, dir / name);
    return dir.path();
}

TEST(ExtraRoots, EnvironmentRootsAddToTheEmbeddedOnesAndNeverReplaceThem) {
    const TestCa& ca = GetTestCa();
    ASSERT_TRUE(ca.ok) << ca.error;
    TempDir root;
    ASSERT_TRUE(WriteFile(root / "f.bin", "12345"));
    Nginx nginx({NginxServer::Https(root.path(), NginxTls::Trusted),
                 NginxServer::Https(root.path(), NginxTls::Untrusted)});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    ScopedTestCaTrust trust;  // the embedded roots: the test CA alone
    TempDir hashed;
    const std::string folder = HashedFolder(hashed, ca.otherCaFile);
    ASSERT_FALSE(folder.empty());

    struct Row {
        const char* variable;  // nullptr: none set
        std::string value;
        bool companyHostTrusted;
    };
    const Row rows[] = {
        {nullptr, "", false},
        {"SSL_CERT_FILE", ca.otherCaFile, true},
        {"CURL_CA_BUNDLE", ca.otherCaFile, true},
        {"SSL_CERT_DIR", folder, true},
        {"SSL_CERT_DIR", "/nonexistent:" + folder, true},
        // A file that holds no certificate changes nothing: the embedded roots still hold.
        {"SSL_CERT_FILE", "/nonexistent/ca.pem", false},
        {"SSL_CERT_FILE", root / "f.bin", false},
    };
    for (const Row& row : rows) {
        const std::string label =
            std::string(row.variable != nullptr ? row.variable : "nothing") + "=" + row.value;
        TrustEnv env(row.variable, row.value);
        EXPECT_EQ(CurlGetLengthQuiet(nginx.Url(0, "f.bin").c_str()), 5) << label;
        EXPECT_EQ(CurlGetLengthQuiet(nginx.Url(1, "f.bin").c_str()), row.companyHostTrusted ? 5 : -1)
            << label;
    }
}

// A file that cannot be read is said once, naming the variable; the transfer goes on.
TEST(ExtraRoots, AnUnreadableFileIsNamedOnce) {
    const TestCa& ca = GetTestCa();
    ASSERT_TRUE(ca.ok) << ca.error;
    TempDir root;
    ASSERT_TRUE(WriteFile(root / "f.bin", "12345"));
    Nginx nginx({NginxServer::Https(root.path(), NginxTls::Trusted)});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    ScopedTestCaTrust trust;
    TrustEnv env("CURL_CA_BUNDLE", "/nonexistent/bundle.pem");
    testing::internal::CaptureStderr();
    EXPECT_EQ(CurlGetLength(nginx.Url(0, "f.bin").c_str()), 5);
    EXPECT_EQ(CurlGetLength(nginx.Url(0, "f.bin").c_str()), 5);
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line = "CURL_CA_BUNDLE=/nonexistent/bundle.pem: no certificate could be read";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;
}

}  // namespace
}  // namespace orvex::test
