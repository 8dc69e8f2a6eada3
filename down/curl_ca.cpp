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
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

// Parsed roots are kept: reading a bundle of some 150 roots costs tens of milliseconds with
// OpenSSL 3, and every connection of a transfer makes a TLS context.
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

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

constexpr const char* kFileVariables[] = {"SSL_CERT_FILE", "CURL_CA_BUNDLE"};
constexpr const char* kDirVariable = "SSL_CERT_DIR";

// A store with every root one trust setting names, shared by every TLS context made under that
// setting: the roots are parsed once per process and never copied into a context again. A
// handshake costs 2 ms (25 ms under AddressSanitizer) less, and the first one of a process no
// more than the parse.
struct SharedStore {
    std::string embeddedText;  // the embedded bundle it was made from
    std::string environment;   // EnvironmentKey() when it was made
    unsigned long flags = 0;   // the verification flags libcurl gave the context's own store
    std::unique_ptr<X509_STORE, StoreFree> store;
    std::vector<std::pair<int, std::string>> unreadable;  // variable (index, 2: the folder), value
};

// A few settings at most (tests change the environment between cases); the oldest goes first. A
// context keeps its own reference, so a store dropped here lives as long as a context uses it.
constexpr std::size_t kMostStores = 8;

struct RootsCache {
    std::mutex making;  // one store is made at a time: the transfers that start together wait for it
    std::mutex lock;
    std::string embeddedText;  // the bundle the embedded items were read from
    Items embedded;
    std::map<std::string, Items> files;  // by path, size and modification time
    std::vector<SharedStore> stores;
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

// What identifies a file's or folder's contents without reading it: a store made before the file
// was replaced, or before a root was put into or taken out of the folder, is not used after.
std::string StatKey(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return "-";
    }
    return std::to_string(st.st_mode & S_IFMT) + "." + std::to_string(st.st_size) + "." +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

template <typename Each>
void ForEachDir(const char* dirs, Each each) {
    std::string_view rest(dirs);
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (!dir.empty()) {
            each(dir);
        }
    }
}

const char* Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The environment's trust setting, as far as it decides what a store holds.
std::string EnvironmentKey() {
    std::string key;
    for (const char* name : kFileVariables) {
        if (const char* value = Variable(name)) {
            key.append(name).append("=").append(value).append("\n").append(StatKey(value)).append("\n");
        }
    }
    if (const char* dirs = Variable(kDirVariable)) {
        key.append(kDirVariable).append("=").append(dirs).append("\n");
        ForEachDir(dirs, [&](const std::string& dir) { key.append(StatKey(dir.c_str())).append("\n"); });
    }
    return key;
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
    Items items;
    if (st.st_size < static_cast<off_t>(kCaBufferSize)) {
        // The environment often names the very bundle that was embedded (the system's): its roots
        // are parsed already, and a second parse would double the first handshake's wait.
        std::ifstream in(path, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.bad()) {
            {
                std::lock_guard guard(cache.lock);
                if (cache.embedded && cache.embeddedText == text) {
                    items = cache.embedded;
                }
            }
            if (!items) {
                std::unique_ptr<BIO, BioFree> source(
                    BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
                items = source ? Parse(source.get()) : nullptr;
            }
        }
    } else {
        std::unique_ptr<BIO, BioFree> source(BIO_new_file(path, "r"));
        ERR_clear_error();
        items = source ? Parse(source.get()) : nullptr;
    }
    std::lock_guard guard(cache.lock);
    cache.files[key] = items;
    return items;
}

// Says once per process and variable that a file or folder the environment names could not be
// read: the embedded roots still hold, so the transfer goes on.
void WarnOnce(int variable, const std::string& value) {
    static std::atomic<bool> warned[3];
    if (!warned[variable].exchange(true)) {
        const char* name = variable < 2 ? kFileVariables[variable] : kDirVariable;
        std::fprintf(stderr, "%s=%s: no certificate could be read from it; the built-in roots still apply\n",
                     name, value.c_str());
    }
}

// The roots a user adds the way OpenSSL and curl users do, on top of the embedded ones (never in
// their place): a company's inspecting proxy signs with a CA of its own. SSL_CERT_FILE and
// CURL_CA_BUNDLE name PEM files, SSL_CERT_DIR a folder of hashed names (openssl rehash), or
// several separated by ':'. Returns the variables whose file or folder could not be read.
std::vector<std::pair<int, std::string>> AddEnvironmentRoots(X509_STORE* store) {
    std::vector<std::pair<int, std::string>> unreadable;
    for (int i = 0; i < 2; ++i) {
        const char* value = Variable(kFileVariables[i]);
        if (value == nullptr) {
            continue;
        }
        if (const Items items = FileRoots(value)) {
            AddItems(store, items);
        } else {
            unreadable.emplace_back(i, value);
        }
    }
    if (const char* dirs = Variable(kDirVariable)) {
        bool failed = false;
        // The folder is looked into at verification, for the issuer it needs: nothing is read now.
        ForEachDir(dirs,
                   [&](const std::string& dir) { failed |= X509_STORE_load_path(store, dir.c_str()) != 1; });
        if (failed) {
            unreadable.emplace_back(2, dirs);
        }
        ERR_clear_error();
    }
    return unreadable;
}

// The embedded bundle's roots, parsed on the first call.
Items EmbeddedItems(std::string_view text) {
    RootsCache& cache = Cache();
    {
        std::lock_guard guard(cache.lock);
        if (cache.embedded && cache.embeddedText == text) {
            return cache.embedded;
        }
    }
    // Read as the fixed-size buffer the bundle must fit, zero tail included.
    std::vector<char> buffer(kCaBufferSize, '\0');
    std::memcpy(buffer.data(), text.data(), text.size());
    std::unique_ptr<BIO, BioFree> source(BIO_new_mem_buf(buffer.data(), static_cast<int>(buffer.size())));
    if (!source) {
        return nullptr;
    }
    Items items = Parse(source.get());
    if (!items) {
        return nullptr;
    }
    std::lock_guard guard(cache.lock);
    cache.embeddedText.assign(text);
    cache.embedded = items;
    return items;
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
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    X509_STORE* own = SSL_CTX_get_cert_store(ctx);
    if (own == nullptr) {
        return kAbort;
    }
    const std::string_view text(reinterpret_cast<const char*>(bundle.data()), bundle.size());
    // libcurl set its verification flags (trusted first, partial chains) on the context's own store:
    // a shared store carries the same ones, or it is not the same trust.
    const unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(own));
    const std::string environment = EnvironmentKey();

    RootsCache& cache = Cache();
    X509_STORE* shared = nullptr;
    std::vector<std::pair<int, std::string>> unreadable;
    auto find = [&] {
        std::lock_guard guard(cache.lock);
        for (const SharedStore& s : cache.stores) {
            if (s.flags == flags && s.environment == environment && s.embeddedText == text) {
                shared = s.store.get();
                unreadable = s.unreadable;
                X509_STORE_up_ref(shared);  // the context's reference, taken while the cache holds it
                return;
            }
        }
    };
    find();
    std::unique_lock making(cache.making, std::defer_lock);
    if (shared == nullptr) {
        making.lock();
        find();  // made by another transfer while this one waited
    }
    if (shared == nullptr) {
        const Items items = EmbeddedItems(text);
        if (!items) {
            return kAbort;
        }
        SharedStore made;
        made.store.reset(X509_STORE_new());
        if (!made.store || X509_VERIFY_PARAM_set1(X509_STORE_get0_param(made.store.get()),
                                                  X509_STORE_get0_param(own)) != 1) {
            ERR_clear_error();
            return kAbort;
        }
        AddItems(made.store.get(), items);
        made.unreadable = AddEnvironmentRoots(made.store.get());
        made.embeddedText.assign(text);
        made.environment = environment;
        made.flags = flags;
        shared = made.store.get();
        unreadable = made.unreadable;
        X509_STORE_up_ref(shared);
        std::lock_guard guard(cache.lock);
        if (cache.stores.size() >= kMostStores) {
            cache.stores.erase(cache.stores.begin());
        }
        cache.stores.push_back(std::move(made));
    }
    // The context takes over the reference taken above.
    SSL_CTX_set_cert_store(ctx, shared);
    if (!quiet) {
        for (const auto& [variable, value] : unreadable) {
            WarnOnce(variable, value);
        }
    }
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
