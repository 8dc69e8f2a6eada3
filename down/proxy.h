// Which proxy each request goes through, and the connect step of the plain-HTTP client through it.
//
// One place decides, so that the HTTPS transfers, the plain-HTTP release identifier and blocks and
// the event reports always agree: the override that the command-line tools put in the environment
// (ORVEX_PROXY: a proxy, or "direct" for none), then the environment as curl reads it (https_proxy
// or http_proxy for the URL's scheme, then all_proxy, under no_proxy), then libproxy (the desktop's
// settings, PAC) under the same no_proxy. A value that names no usable proxy becomes a route that
// fails every connection with a text naming the value and where it came from: a proxy the user
// named is never bypassed by going directly. "direct" only appears in an answer where a PAC script
// put it. Answers are kept per scheme, host and port until ForgetProxyAnswers.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <string>
#include <vector>

#include "down/include/nn_net.h"  // ForgetProxyAnswers, LastProxyFault, DiagnoseProxy
#include "down/include/nn_proxy_url.h"
#include "down/net.h"

namespace orvex {

struct ProxyRoute {
    ProxyKind kind = ProxyKind::Direct;
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    // Where the value came from ("ORVEX_PROXY", "https_proxy", "all_proxy", "libproxy").
    std::string origin;
    // Not empty for a value that names no usable proxy: why, with the value (redacted) and origin.
    std::string refusal;

    bool IsDirect() const { return kind == ProxyKind::Direct && refusal.empty(); }
    bool IsUnusable() const { return !refusal.empty(); }
    // Whether plain-HTTP requests through it carry the absolute URL (an HTTP proxy, over TLS or not).
    bool SpeaksHttp() const { return kind == ProxyKind::Http || kind == ProxyKind::Https; }
    // "host:port": what messages and log lines name; never the credentials.
    std::string Name() const;
    // The "Proxy-Authorization: Basic ...\r\n" line for an HTTP proxy with a user, else "".
    std::string AuthorizationLine() const;
};

// Parses one proxy value the way ParseProxyValue reads it; false for anything that is no proxy.
bool ParseProxyUrl(const std::string& text, ProxyRoute* route);

// The route for a value found in `origin`: direct, a proxy, or an unusable one (refusal set, and
// logged).
ProxyRoute RouteFromValue(const std::string& value, const std::string& origin);

// The routes for a URL, in the order to try them; never empty. Unusable entries of an answer are
// skipped; an answer left with none gives direct.
std::vector<ProxyRoute> ProxiesFor(const std::string& url);

// Whether no_proxy (or NO_PROXY) names the host: "*", a host or domain suffix (a leading '.' is
// optional), or an exact address, each with an optional ":port".
bool NoProxyMatches(const std::string& noProxy, const std::string& host, int port);

// A connection ready for a plain-HTTP request to host:port: opened through the routes of
// "http://host:port/", in order, each with the given limits (SOCKS5: handshake included). `route`
// receives the one that served: for an HTTP proxy the request must carry the absolute URL and its
// AuthorizationLine. A proxy that cannot be resolved, reached or refuses is logged, kept as the
// last proxy fault, and the next route is tried. yield may be null. Returns 0 or -1.
int ConnectHttp(Socket& out, ProxyRoute* route, int seconds, int attempts, const std::string& host, int port,
                const StopFlag* stop, const StopFlag* yield);
// The same with the one-shot request's connect (ConnPolled), for reports.
int ConnectHttpPolled(Socket& out, ProxyRoute* route, const std::string& host, int port, const StopFlag* stop,
                      unsigned lookupLimitMs);

// The request target for a plain-HTTP request through route: the absolute URL for an HTTP proxy,
// the path otherwise.
std::string RequestTarget(const ProxyRoute& route, const std::string& host, int port,
                          const std::string& path);

// Records a proxy's answer to a plain-HTTP request: a refusal of the credentials (407, or the 401
// that some proxies send) is logged and kept as the last proxy fault. Returns true for it.
bool NoteProxyStatus(const ProxyRoute& route, int status);

}  // namespace orvex
