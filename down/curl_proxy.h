// The proxy of an HTTPS transfer or length query, as the engine's one proxy decision names it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace orvex {

// Sets the handle's proxy for url: none, an HTTP proxy (CONNECT) or SOCKS5 with the name resolved
// by the proxy, with its credentials; libcurl's own reading of the environment is overridden.
// Where the answer lists several routes, the first whose proxy accepts a connection is taken.
void ApplyProxy(CURL* curl, const std::string& url);

}  // namespace orvex
