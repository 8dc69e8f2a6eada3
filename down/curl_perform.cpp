/*
 * Drives one easy handle through a private multi handle so that a stop flag is checked between
 * short waits; with no flag it is a plain blocking perform. Each round checks the flag, advances
 * the transfer, takes the handle's result once nothing runs, then waits for socket activity.
 */
#include <curl/curl.h>

#include "down/curl_handle.h"

namespace orvex {
namespace {

constexpr int kStopCheckMs = 100;

struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

CURLcode PerformUnlessStopped(CURL* curl, const StopFlag* stop) {
    if (stop == nullptr) {
        return curl_easy_perform(curl);
    }
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode result = CURLE_OK;
    for (;;) {
        if (stop->load(std::memory_order_relaxed) != 0) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            result = CURLE_RECV_ERROR;  // finished without a message: should not happen
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
                    result = msg->data.result;
                }
            }
            break;
        }
        // This wait's 100 ms bound is what caps how late a raised stop is seen.
        if (curl_multi_poll(multi.get(), nullptr, 0, kStopCheckMs, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // Detached before the multi's cleanup, so the caller's easy handle stays usable afterwards.
    curl_multi_remove_handle(multi.get(), curl);
    return result;
}

}  // namespace orvex
