#include "down/curl_proxy.h"

#include <cstdlib>

#include "down/proxy.h"

namespace orvex {
namespace {

// A quick look at whether a proxy of a longer list takes connections at all.
constexpr int kProbeSeconds = 2;

bool Accepts(const ProxyRoute& route) {
    if (route.IsDirect()) {
        return true;
    }
    StopFlag never{0};
    Socket s;
    return ConnWithTime(s, kProbeSeconds, 1, route.host.c_str(), route.port, &never) == 0;
}

}  // namespace

void ApplyProxy(CURL* curl, const std::string& url) {
    const std::vector<ProxyRoute> routes = ProxiesFor(url);
    ProxyRoute route = routes.front();
    if (routes.size() > 1) {
        for (const ProxyRoute& candidate : routes) {
            if (Accepts(candidate)) {
                route = candidate;
                break;
            }
        }
    }
    if (route.IsDirect()) {
        // An empty proxy also keeps libcurl from taking one from the environment by itself.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        return;
    }
    const std::string proxy = (route.kind == ProxyKind::Socks5 ? "socks5h://" : "http://") + route.host +
                              ":" + std::to_string(route.port);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    if (!route.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, route.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, route.password.c_str());
        if (route.kind == ProxyKind::Http) {
            curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
    }
    const char* noProxy = std::getenv("no_proxy");
    if (noProxy == nullptr || *noProxy == '\0') {
        noProxy = std::getenv("NO_PROXY");
    }
    if (std::getenv("ORVEX_PROXY") == nullptr && noProxy != nullptr) {
        curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy);
    }
}

}  // namespace orvex
