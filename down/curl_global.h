// libcurl's process-wide set-up, which must run once, before the first transfer, on one thread.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

namespace orvex {

// Runs curl_global_init(CURL_GLOBAL_ALL) the first time it is called (callers racing on other
// threads wait for that first call) and registers curl_global_cleanup for process exit. Every
// entry into the HTTPS code calls it before making a handle. False when the set-up failed; it is
// not retried.
bool CurlGlobalInit();

}  // namespace orvex
