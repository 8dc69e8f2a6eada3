// Ownership of a libcurl easy handle.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace orvex {

struct CurlEasyCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyCleanup>;

}  // namespace orvex
