#include "down/curl_length.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include "down/curl_ca.h"
#include "down/curl_global.h"
#include "down/curl_handle.h"
#include "down/curl_proxy.h"

namespace orvex {
namespace {

double QueryLength(const char* url, bool quiet, const StopFlag* stop) {
    if (url == nullptr || !CurlGlobalInit()) {
        return -1;
    }
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        return -1;
    }
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    ApplyProxy(curl.get(), url);
    curl_easy_setopt(curl.get(), CURLOPT_HEADER, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl.get(), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_CTX_FUNCTION, quiet ? &LoadCaBundleQuiet : &LoadCaBundle);
    DisableSystemRoots(curl.get());
    // An error page's length is not the file's.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // Length queries run on transfer threads: no signals, and a silent server cannot hold the
    // thread (and with it the task's end) for ever.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kCurlConnectSeconds);

    CURLcode rc = PerformUnlessStopped(curl.get(), stop);
    if (rc != CURLE_OK) {
        if (!quiet) {
            std::fprintf(stderr, "curl_easy_perform() failed:  %s\n", curl_easy_strerror(rc));
        }
        return -1;
    }
    // The 64-bit form of the download length (the double form is deprecated); -1 when the server
    // named none.
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        return -1;
    }
    return static_cast<double>(length);
}

}  // namespace

double CurlGetLength(const char* url, const StopFlag* stop) {
    return QueryLength(url, false, stop);
}

double CurlGetLengthQuiet(const char* url, const StopFlag* stop) {
    return QueryLength(url, true, stop);
}

}  // namespace orvex
