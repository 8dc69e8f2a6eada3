#include "down/curl_length.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include "down/curl_global.h"
#include "down/curl_handle.h"
#include "down/curl_options.h"
#include "down/curl_proxy.h"

namespace orvex {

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
    return CurlQueryLength(url, stop, true).length;
}

}  // namespace orvex
