#include "down/curl_length.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "down/curl_global.h"
#include "down/curl_handle.h"
#include "down/curl_options.h"
#include "down/curl_proxy.h"

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a list's other files to be measured before the transfers start, short enough
// that an answer nobody took (a file found complete) is not taken by a later run of the same task.
constexpr auto kKeptFor = std::chrono::seconds(60);
constexpr std::size_t kMostKept = 256;

// An answer kept for the transfer of its task: the file's length and where its redirects ended.
struct KeptLength {
    const StopFlag* stop = nullptr;
    std::string url;
    RemoteLength answer;
    Clock::time_point at;
};

struct KeptLengths {
    std::mutex lock;
    std::vector<KeptLength> items;
};

KeptLengths& Kept() {
    static KeptLengths kept;
    return kept;
}

// The list gives "https://..." in any case and the transfer asks for "https:/" + what follows the
// first seven characters: one file, one key.
std::string KeyFor(const char* url) {
    return std::strlen(url) < 7 ? std::string(url) : "https:/" + std::string(url + 7);
}

// Drops answers past their time and any kept for this key; holds the lock.
void Forget(std::vector<KeptLength>& items, const StopFlag* stop, const std::string& key,
            Clock::time_point now) {
    std::erase_if(items, [&](const KeptLength& k) {
        return now - k.at > kKeptFor || (k.stop == stop && k.url == key);
    });
}

void Keep(const char* url, const StopFlag* stop, const RemoteLength& answer) {
    const std::string key = KeyFor(url);
    const auto now = Clock::now();
    KeptLengths& kept = Kept();
    std::lock_guard guard(kept.lock);
    Forget(kept.items, stop, key, now);
    // Only a whole answer is handed on: a failure, or a host that names no length, is asked again
    // by the transfer, as it would have been.
    if (answer.length < 0 || answer.finalUrl.empty()) {
        return;
    }
    if (kept.items.size() >= kMostKept) {
        kept.items.erase(kept.items.begin());
    }
    kept.items.push_back(KeptLength{stop, key, answer, now});
}

}  // namespace

RemoteLength CurlQueryLength(const char* url, const StopFlag* stop, bool quiet) {
    RemoteLength result;
    if (url == nullptr || !CurlGlobalInit()) {
        return result;
    }
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        return result;
    }
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    ApplyProxy(curl.get(), url);
    curl_easy_setopt(curl.get(), CURLOPT_HEADER, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FRESH_CONNECT, 1L);
    SetCommonOptions(curl.get(), quiet);
    // An error page's length is not the file's.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);

    CURLcode rc = PerformUnlessStopped(curl.get(), stop);
    if (rc != CURLE_OK) {
        if (!quiet) {
            std::fprintf(stderr, "curl_easy_perform() failed:  %s\n", curl_easy_strerror(rc));
            ExplainRedirectFailure(rc, url);
        }
        return result;
    }
    // The 64-bit form of the download length (the double form is deprecated); -1 when the server
    // named none.
    curl_off_t length = -1;
    const char* finalUrl = nullptr;
    if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &finalUrl) != CURLE_OK || finalUrl == nullptr) {
        return result;
    }
    result.length = static_cast<double>(length);
    result.finalUrl = finalUrl;
    return result;
}

double CurlGetLength(const char* url, const StopFlag* stop) {
    return CurlQueryLength(url, stop, false).length;
}

double CurlGetLengthQuiet(const char* url, const StopFlag* stop) {
    RemoteLength answer = CurlQueryLength(url, stop, true);
    if (url != nullptr && stop != nullptr) {
        Keep(url, stop, answer);
    }
    return answer.length;
}

RemoteLength CurlTakeOrQueryLength(const char* url, const StopFlag* stop, bool quiet) {
    if (url != nullptr && stop != nullptr) {
        const std::string key = KeyFor(url);
        const auto now = Clock::now();
        KeptLengths& kept = Kept();
        std::lock_guard guard(kept.lock);
        const auto found = std::find_if(kept.items.begin(), kept.items.end(), [&](const KeptLength& k) {
            return k.stop == stop && k.url == key && now - k.at <= kKeptFor;
        });
        if (found != kept.items.end()) {
            RemoteLength answer = std::move(found->answer);
            kept.items.erase(found);
            return answer;
        }
    }
    return CurlQueryLength(url, stop, quiet);
}

}  // namespace orvex
