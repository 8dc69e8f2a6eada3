/*
 * Runs libcurl's global set-up once per process, remembers whether it worked, and schedules the
 * matching clean-up at exit.
 */
#include "down/curl_global.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace orvex {

bool CurlGlobalInit() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
        if (ready) {
            std::atexit([] { curl_global_cleanup(); });
        }
    });
    return ready;
}

}  // namespace orvex
