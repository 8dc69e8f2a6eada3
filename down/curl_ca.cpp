#include "down/curl_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/resources.h"

namespace orvex {
namespace {

constexpr int kCaResourceNumber = 6085;
constexpr const char* kCaResourceType = "CRT";
constexpr CURLcode kAbort = CURLE_ABORTED_BY_CALLBACK;  // 42
constexpr CURLcode kNoBundle = CURLE_FAILED_INIT;       // 2

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * items) const { sk_X509_INFO_pop_free(items, X509_INFO_free); }
};

CURLcode AddEmbeddedRoots(void* sslctx, bool quiet) {
    if (sslctx == nullptr) {
        if (!quiet) {
            std::fprintf(stderr, "callback parameter sslctx is null\n");
        }
        return kAbort;
    }
    auto bundle = FindResource(kCaResourceNumber, kCaResourceType);
    if (bundle.empty() || bundle.size() >= kCaBufferSize) {
        if (!quiet) {
            std::fprintf(stderr, "get CA certificate error\n");
        }
        return kNoBundle;
    }
    // A buffer of this call's own: several transfer threads load the bundle at once.
    std::vector<char> buffer(kCaBufferSize, '\0');
    std::memcpy(buffer.data(), bundle.data(), bundle.size());

    std::unique_ptr<BIO, BioFree> source(BIO_new_mem_buf(buffer.data(), static_cast<int>(buffer.size())));
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    if (!source || store == nullptr) {
        return kAbort;
    }
    std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> items(
        PEM_X509_INFO_read_bio(source.get(), nullptr, nullptr, nullptr));
    // The zero tail ends the PEM reader with an error on this thread's queue; a stale entry there
    // would be taken for a failure of the handshake that follows.
    ERR_clear_error();
    if (!items || sk_X509_INFO_num(items.get()) == 0) {
        return kAbort;
    }
    for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items.get(), i);
        if (item->x509 != nullptr) {
            X509_STORE_add_cert(store, item->x509);
        }
        if (item->crl != nullptr) {
            X509_STORE_add_crl(store, item->crl);
        }
    }
    ERR_clear_error();  // a root already in the store is reported, and harmless
    return CURLE_OK;
}

}  // namespace

CURLcode LoadCaBundle(CURL* /*curl*/, void* sslctx, void* /*userData*/) {
    return AddEmbeddedRoots(sslctx, false);
}

CURLcode LoadCaBundleQuiet(CURL* /*curl*/, void* sslctx, void* /*userData*/) {
    return AddEmbeddedRoots(sslctx, true);
}

void DisableSystemRoots(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

}  // namespace orvex
