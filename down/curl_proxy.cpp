#include "down/curl_proxy.h"

#include <sys/socket.h>

#include "down/proxy.h"

namespace orvex {
namespace {

// A quick look at whether a proxy of a longer list takes connections at all.
constexpr int kProbeSeconds = 2;

bool Accepts(const ProxyRoute& route) {
    if (route.IsDirect()) {
        return true;
    }
    if (route.IsUnusable()) {
        return false;
    }
    StopFlag never{0};
    Socket s;
    return ConnWithTime(s, kProbeSeconds, 1, route.host.c_str(), route.port, &never) == 0;
}

// The route ApplyProxy takes for url.
ProxyRoute Chosen(const std::string& url) {
    const std::vector<ProxyRoute> routes = ProxiesFor(url);
    if (routes.size() > 1) {
        for (const ProxyRoute& candidate : routes) {
            if (Accepts(candidate)) {
                return candidate;
            }
        }
    }
    return routes.front();
}

// An unusable proxy's request opens no socket at all, so it fails before any byte leaves.
curl_socket_t RefuseSocket(void*, curlsocktype, curl_sockaddr*) {
    return CURL_SOCKET_BAD;
}

const char* SchemeOf(ProxyKind kind) {
    switch (kind) {
        case ProxyKind::Https:
            return "https://";
        case ProxyKind::Socks4a:
            return "socks4a://";
        case ProxyKind::Socks5:
            return "socks5://";
        case ProxyKind::Socks5h:
            return "socks5h://";
        default:
            return "http://";
    }
}

}  // namespace

void ApplyProxy(CURL* curl, const std::string& url) {
    const ProxyRoute route = Chosen(url);
    // The decision has applied no_proxy where it counts; libcurl must not apply it again (it would
    // bypass a proxy named for the run).
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (route.IsUnusable()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &RefuseSocket);
        return;
    }
    if (route.IsDirect()) {
        // An empty proxy also keeps libcurl from taking one from the environment by itself.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        return;
    }
    const bool ipv6 = route.host.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + route.host + "]" : route.host;
    const std::string proxy = SchemeOf(route.kind) + host + ":" + std::to_string(route.port);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    if (!route.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, route.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, route.password.c_str());
        if (route.SpeaksHttp()) {
            curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
    }
    if (route.kind == ProxyKind::Https) {
        // The proxy's certificate: the same roots as the hosts' (the context callback adds them),
        // never the system's files alone.
        curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    }
}

std::string ProxyFailureText(CURLcode rc, const std::string& url) {
    const ProxyRoute route = Chosen(url);
    if (route.IsDirect()) {
        return {};
    }
    if (route.IsUnusable()) {
        return route.refusal;
    }
    const char* what = nullptr;
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            what = "its name cannot be resolved";
            break;
        case CURLE_COULDNT_CONNECT:
            what = "it does not accept connections";
            break;
        case CURLE_PROXY:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            what = "it refused the request or broke the connection";
            break;
        default:
            return {};
    }
    return std::string("proxy ") + SchemeOf(route.kind) + route.Name() + " (from " + route.origin +
           ") failed: " + what + " (" + curl_easy_strerror(rc) + ")";
}

}  // namespace orvex
