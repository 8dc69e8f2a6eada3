// The proxy of an HTTPS transfer or length query, as the engine's one proxy decision names it.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <curl/curl.h>

#include <string>

namespace orvex {

// Sets the handle's proxy for url: none, an HTTP proxy (CONNECT; over TLS for https://, its
// certificate checked against the same roots as the hosts'), SOCKS4a or SOCKS5 (the name resolved
// here for socks5://, by the proxy for socks5h://), with its credentials; libcurl's own reading of
// the environment (no_proxy included) is overridden. Where the answer lists several routes, the
// first whose proxy accepts a connection is taken. A value that names no usable proxy makes the
// request fail without a connection: it never goes directly instead.
void ApplyProxy(CURL* curl, const std::string& url);

// Why a request through a proxy failed, naming the proxy and where it came from, when rc is a
// failure to reach or use it ("" for a direct request or another cause).
std::string ProxyFailureText(CURLcode rc, const std::string& url);

}  // namespace orvex
