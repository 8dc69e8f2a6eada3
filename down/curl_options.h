// The libcurl options every HTTPS request of the engine shares: trust, time limits, redirects.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <curl/curl.h>

namespace orvex {

// Sets on the handle: peer and host checked against the embedded roots and those the environment
// adds, never the system's store by default (quiet: a root loader that prints nothing), no
// signals, a connect (handshake included) over 10 s or less than 1 byte/s for 10 s fails; HTTPS
// only, and at most 5 redirects, each to an HTTPS URL (a loop, or a redirect to another scheme,
// fails the request with CURLE_TOO_MANY_REDIRECTS or CURLE_UNSUPPORTED_PROTOCOL). Its sockets are
// known to the rate cap (receive buffers sized while a cap is set), and under a low cap its receive
// buffer is smaller. Connection reuse is left to the caller.
void SetCommonOptions(CURL* curl, bool quiet);

inline constexpr long kCurlMaxRedirects = 5;

// Prints to standard error why a request failed when the cause is a redirect (a loop, or one that
// leaves HTTPS) or the proxy (naming it, where it came from and what failed), with the URL asked
// for; nothing for other causes.
void ExplainRedirectFailure(CURLcode rc, const char* url);

}  // namespace orvex
