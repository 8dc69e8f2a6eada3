// Ownership of a libcurl easy handle, and a transfer that a stop flag can end.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <curl/curl.h>

#include <memory>

#include "down/net.h"

namespace orvex {

struct CurlEasyCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

using CurlHandle = std::unique_ptr<CURL, CurlEasyCleanup>;

// A connect (TLS handshake included) that takes longer than this fails.
inline constexpr long kCurlConnectSeconds = 10;

// curl_easy_perform that also ends within about 100 ms of the stop flag being raised, whatever
// phase the transfer is in (name lookup, connect, handshake, a silent server): libcurl's progress
// callback alone is not called often enough in all of them. A stopped transfer gives
// CURLE_ABORTED_BY_CALLBACK. A null stop flag waits like curl_easy_perform.
CURLcode PerformUnlessStopped(CURL* curl, const StopFlag* stop);

}  // namespace orvex
