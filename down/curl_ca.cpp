#include "down/curl_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// Parsed roots are kept and only added to each TLS context: reading a bundle of some 150 roots
// costs tens of milliseconds with OpenSSL 3, adding them already parsed well under one, and every
// connection of a transfer makes a context.
using Items = std::shared_ptr<STACK_OF(X509_INFO)>;

Items Parse(BIO* source) {
    Items items(PEM_X509_INFO_read_bio(source, nullptr, nullptr, nullptr), InfoStackFree());
    // The end of the text ends the PEM reader with an error on this thread's queue; a stale entry
    // there would be taken for a failure of the handshake that follows.
    ERR_clear_error();
    if (!items || sk_X509_INFO_num(items.get()) == 0) {
        return nullptr;
    }
    return items;
}

struct RootsCache {
    std::mutex lock;
    std::string embeddedText;  // the bundle the embedded items were read from
    Items embedded;
    std::map<std::string, Items> files;  // by path, size and modification time
};

RootsCache& Cache() {
    static RootsCache* cache = new RootsCache;  // never destroyed: transfer threads may still ask
    return *cache;
}

void AddItems(X509_STORE* store, const Items& items) {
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
}

// The roots of a PEM file; null when it cannot be read or holds none.
Items FileRoots(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    const std::string key = std::string(path) + "\n" + std::to_string(st.st_size) + "\n" +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    RootsCache& cache = Cache();
    {
        std::lock_guard guard(cache.lock);
        if (auto found = cache.files.find(key); found != cache.files.end()) {
            return found->second;
        }
    }
    std::unique_ptr<BIO, BioFree> source(BIO_new_file(path, "r"));
    ERR_clear_error();
    Items items = source ? Parse(source.get()) : nullptr;
    std::lock_guard guard(cache.lock);
    cache.files[key] = items;
    return items;
}

// Says once per process and variable that a file or folder the environment names could not be
// read: the embedded roots still hold, so the transfer goes on.
void WarnOnce(std::atomic<bool>& warned, const char* name, const char* value, bool quiet) {
    if (!quiet && !warned.exchange(true)) {
        std::fprintf(stderr, "%s=%s: no certificate could be read from it; the built-in roots still apply\n",
                     name, value);
    }
}

// The roots a user adds the way OpenSSL and curl users do, on top of the embedded ones (never in
// their place): a company's inspecting proxy signs with a CA of its own. SSL_CERT_FILE and
// CURL_CA_BUNDLE name PEM files, SSL_CERT_DIR a folder of hashed names (openssl rehash), or
// several separated by ':'.
void AddEnvironmentRoots(X509_STORE* store, bool quiet) {
    static std::atomic<bool> warned[3];
    const char* files[] = {"SSL_CERT_FILE", "CURL_CA_BUNDLE"};
    for (int i = 0; i < 2; ++i) {
        const char* value = std::getenv(files[i]);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        if (const Items items = FileRoots(value)) {
            AddItems(store, items);
        } else {
            WarnOnce(warned[i], files[i], value, quiet);
        }
    }
    if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr && *dirs != '\0') {
        std::string_view rest(dirs);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string dir(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            // The folder is looked into at verification, for the issuer it needs: nothing is read now.
            if (!dir.empty() && X509_STORE_load_path(store, dir.c_str()) != 1) {
                WarnOnce(warned[2], "SSL_CERT_DIR", dirs, quiet);
            }
        }
        ERR_clear_error();
    }
}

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
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    if (store == nullptr) {
        return kAbort;
    }
    const std::string_view text(reinterpret_cast<const char*>(bundle.data()), bundle.size());
    RootsCache& cache = Cache();
    Items items;
    {
        std::lock_guard guard(cache.lock);
        if (cache.embedded && cache.embeddedText == text) {
            items = cache.embedded;
        }
    }
    if (!items) {
        // Read as the fixed-size buffer the bundle must fit, zero tail included.
        std::vector<char> buffer(kCaBufferSize, '\0');
        std::memcpy(buffer.data(), bundle.data(), bundle.size());
        std::unique_ptr<BIO, BioFree> source(BIO_new_mem_buf(buffer.data(), static_cast<int>(buffer.size())));
        if (!source) {
            return kAbort;
        }
        items = Parse(source.get());
        if (!items) {
            return kAbort;
        }
        std::lock_guard guard(cache.lock);
        cache.embeddedText.assign(text);
        cache.embedded = items;
    }
    AddItems(store, items);
    AddEnvironmentRoots(store, quiet);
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
