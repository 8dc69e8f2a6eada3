// The embedded roots loaded into a TLS context, and the job kinds by file name.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "down/curl_ca.h"
#include "down/curl_transfer.h"
#include "platform/resources.h"
#include "tests/support/test_ca.h"

namespace orvex::test {
namespace {

// Deleter that lets unique_ptr call SSL_CTX_free on every exit path, including a failed ASSERT
// that returns early from a test.
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// Counts only the X509 certificate entries in the context's store and skips other object kinds
// such as CRLs, so the result equals the number of roots that were loaded.
int StoredCertificates(SSL_CTX* ctx) {
    int n = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        n += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509 ? 1 : 0;
    }
    return n;
}

// The bundle text is either taken literally or is a marker ("@test" or "@both") that the test
// swaps for generated CA PEM. The other fields give the return code, stored certificate count and
// exact stderr text the loader must produce.
struct BundleCase {
    const char* label;
    std::string bundle;
    CURLcode result;
    int certificates;
    const char* message;
};

class CaBundleTest : public ::testing::TestWithParam<BundleCase> {};

TEST_P(CaBundleTest, LoadsEveryRootOfTheEmbeddedBundle) {
    // The generated CA must be ready before any case runs, and its error text is printed if it is
    // not.
    ASSERT_TRUE(GetTestCa().ok) << GetTestCa().error;
    const BundleCase& c = GetParam();
    std::string bundle = c.bundle;
    if (bundle == "@test") {
        bundle = GetTestCa().caPem;
    } else if (bundle == "@both") {
        bundle = GetTestCa().caPem + GetTestCa().otherCaPem;
    }
    // The trust object is built from the chosen bundle before any load and stays alive until the
    // test ends.
    ScopedTestCaTrust trust(bundle);
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(ctx);

    testing::internal::CaptureStderr();
    // Only the context is passed, with null first and third arguments, and stderr is captured so
    // the exact error line can be compared.
    EXPECT_EQ(LoadCaBundle(nullptr, ctx.get(), nullptr), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(StoredCertificates(ctx.get()), c.certificates);

    // The quiet form does the same without a word.
    std::unique_ptr<SSL_CTX, SslCtxFree> quiet(SSL_CTX_new(TLS_client_method()));
    // A fresh context keeps the quiet load's count from adding to the first load's count.
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadCaBundleQuiet(nullptr, quiet.get(), nullptr), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(StoredCertificates(quiet.get()), c.certificates);
}

// Labels become test names, so each one must be unique. Text holding no certificate returns
// CURLE_ABORTED_BY_CALLBACK silently, while an empty or oversized bundle fails with
// CURLE_FAILED_INIT and a message.
INSTANTIATE_TEST_SUITE_P(
    Bundles, CaBundleTest,
    ::testing::Values(BundleCase{"OneRoot", "@test", CURLE_OK, 1, ""},
                      BundleCase{"TwoRoots", "@both", CURLE_OK, 2, ""},
                      BundleCase{"Missing", "", CURLE_FAILED_INIT, 0, "get CA certificate error\n"},
                      BundleCase{"TooLarge", std::string(307200, '#'), CURLE_FAILED_INIT, 0,
                                 "get CA certificate error\n"},
                      BundleCase{"NoCertificates", "not a certificate\n", CURLE_ABORTED_BY_CALLBACK, 0, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The product's own bundle (the system's roots, embedded at build time) fits the buffer and every
// root in it reaches the store.
TEST(CaBundle, ProductBundleLoadsEveryRoot) {
    std::string_view bundle = ResourceText(6085, "CRT");
    ASSERT_FALSE(bundle.empty());
    // The embedded bundle must stay strictly below kCaBufferSize.
    ASSERT_LT(bundle.size(), kCaBufferSize);
    int roots = 0;
    // Each PEM begin marker counts as one root. Searching from at + 1 steps past the current
    // match, so two certificates give a count of 2.
    for (auto at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++roots;
    }
    ASSERT_GT(roots, 0);
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(LoadCaBundleQuiet(nullptr, ctx.get(), nullptr), CURLE_OK);
    EXPECT_EQ(StoredCertificates(ctx.get()), roots);
}

TEST(CaBundle, NoContextAborts) {
    testing::internal::CaptureStderr();
    // A null context aborts with a message of its own.
    EXPECT_EQ(LoadCaBundle(nullptr, nullptr, nullptr), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "callback parameter sslctx is null\n");
}

TEST(JobKind, ByExactCaseSensitiveName) {
    const std::pair<const char*, int> cases[] = {
        {"checkdownloadlist.dat", 0},
        {"aldmoor.7z", 1},
        {"glim.pkd", 2},
        {"data.pkd", 3},
        {"glim_1.pkd", 4},
        {"data_1.pkd", 5},
        {"Aldmoor.7z", 6},
        {"aldmoor.7z.bv!", 6},
        {"data.PKD", 6},
        {"", 6},
        {"data_2.pkd", 6},
    };
    // Only the six exact names map to kinds 0 through 5. Every other name maps to 6, including a
    // case change, an added suffix, the empty string and data_2.pkd. Streaming the name identifies
    // which entry failed.
    for (auto [name, kind] : cases) {
        EXPECT_EQ(JobKindForName(name), kind) << name;
    }
}

}  // namespace
}  // namespace orvex::test
