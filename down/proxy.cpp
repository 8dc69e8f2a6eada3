#include "down/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <proxy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "down/engine.h"
#include "down/net.h"

namespace orvex {
namespace {

// The handshake and the tunnel probe wait this long for each answer.
constexpr int kHandshakeSeconds = 10;
// The probe behind a proxy message: one quick attempt, since a restart waits for it.
constexpr int kProbeConnectSeconds = 3;

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

const char* Env(const char* lower, const char* upper) {
    const char* value = std::getenv(lower);
    if (value == nullptr || *value == '\0') {
        value = upper != nullptr ? std::getenv(upper) : nullptr;
    }
    return value != nullptr && *value != '\0' ? value : nullptr;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// scheme, host and port of any URL this engine fetches; the default port follows the scheme.
bool UrlEndpoint(const std::string& url, std::string* scheme, std::string* host, int* port) {
    const std::size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    *scheme = Lower(std::string_view(url).substr(0, colon));
    std::string_view rest = std::string_view(url).substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        rest = rest.substr(at + 1);
    }
    *port = *scheme == "https" ? 443 : *scheme == "ftp" ? 21 : 80;
    if (const std::size_t c = rest.rfind(':');
        c != std::string_view::npos && rest.find(']') == std::string_view::npos) {
        if (!ParsePort(rest.substr(c + 1), port)) {
            return false;
        }
        rest = rest.substr(0, c);
    }
    if (rest.empty()) {
        return false;
    }
    *host = Lower(rest);
    return true;
}

struct ProxyState {
    std::mutex lock;
    std::map<std::string, std::vector<ProxyRoute>> answers;
    std::string lastFault;
    pxProxyFactory* factory = nullptr;  // made on first use, kept for the process's life
    bool factoryTried = false;
};

ProxyState& State() {
    static ProxyState* state = new ProxyState;  // never destroyed: threads may ask until the end
    return *state;
}

void KeepFault(const std::string& text) {
    EngineLog("%s\n", text.c_str());
    std::lock_guard guard(State().lock);
    State().lastFault = text;
}

std::string FaultText(const ProxyRoute& route, const char* what) {
    return "代理服务器 " + route.Name() + " " + what;
}

// 407 is the standard answer to missing or wrong proxy credentials; some proxies (tinyproxy among
// them) answer 401 instead. The content hosts never ask for credentials themselves, so a 401 that
// comes through an HTTP proxy is taken as the proxy's.
bool IsAuthRefusal(int status) {
    return status == 407 || status == 401;
}

std::string AuthFaultText(const ProxyRoute& route, int status) {
    return FaultText(route, ("要求身份验证 (" + std::to_string(status) + ")").c_str());
}

// libproxy's answer for url; {"direct://"} when it has none.
std::vector<std::string> AskLibproxy(const std::string& url) {
    ProxyState& s = State();
    std::lock_guard guard(s.lock);
    if (!s.factoryTried) {
        s.factoryTried = true;
        s.factory = px_proxy_factory_new();
    }
    std::vector<std::string> out;
    if (s.factory != nullptr) {
        if (char** list = px_proxy_factory_get_proxies(s.factory, url.c_str())) {
            for (char** p = list; *p != nullptr; ++p) {
                out.emplace_back(*p);
            }
            px_proxy_factory_free_proxies(list);
        }
    }
    if (out.empty()) {
        out.emplace_back("direct://");
    }
    return out;
}

std::vector<ProxyRoute> Decide(const std::string& url, const std::string& host, int port) {
    ProxyRoute route;
    if (const char* forced = std::getenv("ORVEX_PROXY"); forced != nullptr && *forced != '\0') {
        if (ParseProxyUrl(forced, &route)) {
            return {route};
        }
        EngineLog("ORVEX_PROXY: not a usable proxy\n");
    }
    std::vector<ProxyRoute> routes;
    for (const std::string& entry : AskLibproxy(url)) {
        if (ParseProxyUrl(entry, &route)) {
            routes.push_back(route);
        }
    }
    const bool direct = routes.empty() || (routes.size() == 1 && routes.front().IsDirect());
    if (direct) {
        // libproxy leaves all_proxy alone: it is the last word, under the same no_proxy.
        const char* all = Env("all_proxy", "ALL_PROXY");
        const char* noProxy = Env("no_proxy", "NO_PROXY");
        if (all != nullptr && !(noProxy != nullptr && NoProxyMatches(noProxy, host, port)) &&
            ParseProxyUrl(all, &route)) {
            return {route};
        }
        return {ProxyRoute{}};
    }
    return routes;
}

bool SetTimeouts(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool SendBytes(int fd, const std::string& data) {
    return SendAll(fd, data.data(), data.size());
}

bool RecvExactly(int fd, unsigned char* out, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::recv(fd, out + got, count - got, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

enum class TunnelResult { Open, ProxyFault, TargetFault };

// The SOCKS5 greeting, authentication and connect request for host:port (the proxy resolves the
// name). On ProxyFault, why names what the proxy did.
TunnelResult Socks5Tunnel(int fd, const ProxyRoute& route, const std::string& host, int port,
                          std::string* why) {
    SetTimeouts(fd, kHandshakeSeconds);
    const bool withAuth = !route.user.empty();
    std::string hello = withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    unsigned char answer[2] = {};
    if (!SendBytes(fd, hello) || !RecvExactly(fd, answer, 2) || answer[0] != 5) {
        *why = FaultText(route, "没有按 SOCKS5 应答");
        return TunnelResult::ProxyFault;
    }
    if (answer[1] == 0x02 && withAuth) {
        if (route.user.size() > 255 || route.password.size() > 255) {
            *why = FaultText(route, "的用户名或密码过长");
            return TunnelResult::ProxyFault;
        }
        std::string auth("\x01", 1);
        auth.push_back(static_cast<char>(route.user.size()));
        auth += route.user;
        auth.push_back(static_cast<char>(route.password.size()));
        auth += route.password;
        if (!SendBytes(fd, auth) || !RecvExactly(fd, answer, 2) || answer[1] != 0) {
            *why = FaultText(route, "身份验证失败");
            return TunnelResult::ProxyFault;
        }
    } else if (answer[1] != 0x00) {
        *why = FaultText(route, answer[1] == 0x02 ? "要求身份验证" : "不接受任何认证方式");
        return TunnelResult::ProxyFault;
    }
    if (host.size() > 255) {
        *why = FaultText(route, "无法转发过长的主机名");
        return TunnelResult::ProxyFault;
    }
    std::string request("\x05\x01\x00\x03", 4);
    request.push_back(static_cast<char>(host.size()));
    request += host;
    request.push_back(static_cast<char>((port >> 8) & 0xff));
    request.push_back(static_cast<char>(port & 0xff));
    unsigned char head[4] = {};
    if (!SendBytes(fd, request) || !RecvExactly(fd, head, 4) || head[0] != 5) {
        *why = FaultText(route, "没有按 SOCKS5 应答");
        return TunnelResult::ProxyFault;
    }
    if (head[1] != 0) {
        // 3, 4 and 5: the network, the host or the port behind the proxy; the rest are the proxy's.
        const bool target = head[1] == 3 || head[1] == 4 || head[1] == 5;
        *why = FaultText(route, (std::string("拒绝了连接 (SOCKS ") + std::to_string(head[1]) + ")").c_str());
        return target ? TunnelResult::TargetFault : TunnelResult::ProxyFault;
    }
    std::size_t rest = 2;  // the bound port
    unsigned char length = 0;
    switch (head[3]) {
        case 1:
            rest += 4;
            break;
        case 4:
            rest += 16;
            break;
        case 3:
            if (!RecvExactly(fd, &length, 1)) {
                *why = FaultText(route, "没有按 SOCKS5 应答");
                return TunnelResult::ProxyFault;
            }
            rest += length;
            break;
        default:
            *why = FaultText(route, "没有按 SOCKS5 应答");
            return TunnelResult::ProxyFault;
    }
    unsigned char bound[262];
    if (!RecvExactly(fd, bound, rest)) {
        *why = FaultText(route, "没有按 SOCKS5 应答");
        return TunnelResult::ProxyFault;
    }
    return TunnelResult::Open;
}

// An HTTP CONNECT to host:port; only 4xx answers are the proxy's refusal.
TunnelResult HttpTunnel(int fd, const ProxyRoute& route, const std::string& host, int port,
                        std::string* why) {
    SetTimeouts(fd, kHandshakeSeconds);
    const std::string target = host + ":" + std::to_string(port);
    const std::string request =
        "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + route.AuthorizationLine() + "\r\n";
    char answer[1024];
    std::size_t got = 0;
    if (SendBytes(fd, request)) {
        while (got < sizeof answer) {
            ssize_t n = ::recv(fd, answer + got, sizeof answer - got, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
            if (std::string_view(answer, got).find("\r\n\r\n") != std::string_view::npos) {
                break;
            }
        }
    }
    const std::string_view view(answer, got);
    int status = 0;
    if (view.size() >= 12 && view.substr(0, 5) == "HTTP/") {
        status = std::atoi(std::string(view.substr(9, 3)).c_str());
    }
    if (status == 0) {
        *why = FaultText(route, "没有按 HTTP 应答");
        return TunnelResult::ProxyFault;
    }
    if (IsAuthRefusal(status)) {
        *why = AuthFaultText(route, status);
        return TunnelResult::ProxyFault;
    }
    if (status >= 400 && status < 500) {
        *why = FaultText(route, ("拒绝了请求 (" + std::to_string(status) + ")").c_str());
        return TunnelResult::ProxyFault;
    }
    return status >= 200 && status < 300 ? TunnelResult::Open : TunnelResult::TargetFault;
}

bool Resolvable(const std::string& host) {
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 || SystemHostLookup(host, &address);
}

bool Raised(const StopFlag* stop, const StopFlag* yield) {
    return (stop != nullptr && stop->load() != 0) || (yield != nullptr && yield->load() != 0);
}

// Connects through one route with the given connect step; logs and keeps a proxy's failure.
template <typename Connect>
int ConnectRoute(Socket& out, const ProxyRoute& route, const std::string& host, int port, Connect connect,
                 const StopFlag* stop, const StopFlag* yield) {
    if (route.IsDirect()) {
        return connect(out, host, port);
    }
    if (!Resolvable(route.host)) {
        KeepFault(FaultText(route, "无法解析"));
        return -1;
    }
    Socket s;
    if (connect(s, route.host, route.port) != 0) {
        if (!Raised(stop, yield)) {
            KeepFault(FaultText(route, "无法连接"));
        }
        return -1;
    }
    if (route.kind == ProxyKind::Socks5) {
        std::string why;
        const TunnelResult result = Socks5Tunnel(s.Get(), route, host, port, &why);
        if (result == TunnelResult::ProxyFault) {
            KeepFault(why);
            return -1;
        }
        if (result == TunnelResult::TargetFault) {
            EngineLog("%s\n", why.c_str());
            return -1;
        }
    }
    out = std::move(s);
    return 0;
}

template <typename Connect>
int ConnectThroughRoutes(Socket& out, ProxyRoute* used, const std::string& host, int port, Connect connect,
                         const StopFlag* stop, const StopFlag* yield) {
    for (const ProxyRoute& route : ProxiesFor("http://" + host + ":" + std::to_string(port) + "/")) {
        if (Raised(stop, yield)) {
            return -1;
        }
        if (ConnectRoute(out, route, host, port, connect, stop, yield) == 0) {
            {
                std::lock_guard guard(State().lock);
                State().lastFault.clear();
            }
            if (used != nullptr) {
                *used = route;
            }
            return 0;
        }
    }
    return -1;
}

}  // namespace

std::string ProxyRoute::Name() const {
    return host + ":" + std::to_string(port);
}

std::string ProxyRoute::AuthorizationLine() const {
    if (kind != ProxyKind::Http || user.empty()) {
        return {};
    }
    const std::string plain = user + ":" + password;
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(std::max(n, 0)));
    return "Proxy-Authorization: Basic " + encoded + "\r\n";
}

bool ParseProxyUrl(const std::string& text, ProxyRoute* route) {
    const std::string lower = Lower(text);
    if (lower == "direct" || lower == "direct://") {
        *route = ProxyRoute{};
        return true;
    }
    const std::size_t colon = text.find("://");
    if (colon == std::string::npos) {
        return false;
    }
    const std::string scheme = lower.substr(0, colon);
    ProxyRoute r;
    if (scheme == "http") {
        r.kind = ProxyKind::Http;
        r.port = 80;
    } else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") {
        r.kind = ProxyKind::Socks5;
        r.port = 1080;
    } else {
        return false;
    }
    std::string_view rest = std::string_view(text).substr(colon + 3);
    rest = rest.substr(0, rest.find('/'));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = rest.substr(0, at);
        const std::size_t split = credentials.find(':');
        r.user = PercentDecode(credentials.substr(0, split));
        if (split != std::string_view::npos) {
            r.password = PercentDecode(credentials.substr(split + 1));
        }
        rest = rest.substr(at + 1);
    }
    if (const std::size_t c = rest.rfind(':'); c != std::string_view::npos) {
        if (!ParsePort(rest.substr(c + 1), &r.port)) {
            return false;
        }
        rest = rest.substr(0, c);
    }
    if (rest.empty()) {
        return false;
    }
    r.host.assign(rest);
    *route = std::move(r);
    return true;
}

bool NoProxyMatches(const std::string& noProxy, const std::string& host, int port) {
    const std::string name = Lower(host);
    std::string_view list(noProxy);
    while (!list.empty()) {
        const std::size_t comma = list.find_first_of(", ");
        std::string entry = Lower(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            return true;
        }
        if (const std::size_t c = entry.rfind(':');
            c != std::string::npos && entry.find(']') == std::string::npos) {
            int entryPort = 0;
            if (!ParsePort(std::string_view(entry).substr(c + 1), &entryPort) || entryPort != port) {
                continue;
            }
            entry.resize(c);
        }
        if (!entry.empty() && entry.front() == '.') {
            entry.erase(0, 1);
        }
        if (name == entry || (name.size() > entry.size() &&
                              name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
                              name[name.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

std::vector<ProxyRoute> ProxiesFor(const std::string& url) {
    std::string scheme;
    std::string host;
    int port = 0;
    if (!UrlEndpoint(url, &scheme, &host, &port)) {
        return {ProxyRoute{}};
    }
    const std::string key = scheme + "://" + host + ":" + std::to_string(port);
    {
        std::lock_guard guard(State().lock);
        if (auto found = State().answers.find(key); found != State().answers.end()) {
            return found->second;
        }
    }
    // Asked outside the lock that guards the answers: a PAC script may take its time. Two threads
    // asking for one new host at once both ask; the answers are the same.
    std::vector<ProxyRoute> routes =
        Decide(scheme + "://" + host + ":" + std::to_string(port) + "/", host, port);
    std::lock_guard guard(State().lock);
    State().answers.emplace(key, routes);
    return routes;
}

void ForgetProxyAnswers() {
    std::lock_guard guard(State().lock);
    State().answers.clear();
    State().lastFault.clear();
}

std::string LastProxyFault() {
    std::lock_guard guard(State().lock);
    return State().lastFault;
}

std::string DiagnoseProxy(const std::string& url, const StopFlag* stop) {
    std::string scheme;
    std::string host;
    int port = 0;
    if (!UrlEndpoint(url, &scheme, &host, &port)) {
        return {};
    }
    StopFlag never{0};
    const StopFlag* flag = stop != nullptr ? stop : &never;
    std::string first;
    for (const ProxyRoute& route : ProxiesFor(url)) {
        if (route.IsDirect()) {
            return {};
        }
        std::string why;
        if (!Resolvable(route.host)) {
            why = FaultText(route, "无法解析");
        } else {
            Socket s;
            if (ConnWithTime(s, kProbeConnectSeconds, 1, route.host.c_str(), route.port, flag) != 0) {
                if (flag->load() != 0) {
                    return {};
                }
                why = FaultText(route, "无法连接");
            } else {
                const TunnelResult result = route.kind == ProxyKind::Socks5
                                                ? Socks5Tunnel(s.Get(), route, host, port, &why)
                                                : HttpTunnel(s.Get(), route, host, port, &why);
                if (result != TunnelResult::ProxyFault) {
                    return {};
                }
            }
        }
        if (first.empty()) {
            first = why;
        }
    }
    if (!first.empty()) {
        KeepFault(first);
    }
    return first;
}

int ConnectHttp(Socket& out, ProxyRoute* route, int seconds, int attempts, const std::string& host, int port,
                const StopFlag* stop, const StopFlag* yield) {
    auto connect = [&](Socket& s, const std::string& h, int p) {
        return yield != nullptr ? ConnWithTime(s, seconds, attempts, h.c_str(), p, stop, yield)
                                : ConnWithTime(s, seconds, attempts, h.c_str(), p, stop);
    };
    return ConnectThroughRoutes(out, route, host, port, connect, stop, yield);
}

int ConnectHttpPolled(Socket& out, ProxyRoute* route, const std::string& host, int port, const StopFlag* stop,
                      unsigned lookupLimitMs) {
    auto connect = [&](Socket& s, const std::string& h, int p) {
        return ConnPolled(s, h.c_str(), p, stop, lookupLimitMs);
    };
    return ConnectThroughRoutes(out, route, host, port, connect, stop, nullptr);
}

std::string RequestTarget(const ProxyRoute& route, const std::string& host, int port,
                          const std::string& path) {
    if (route.kind != ProxyKind::Http) {
        return path;
    }
    return "http://" + host + ":" + std::to_string(port) + path;
}

bool NoteProxyStatus(const ProxyRoute& route, int status) {
    if (route.kind != ProxyKind::Http || !IsAuthRefusal(status)) {
        return false;
    }
    KeepFault(AuthFaultText(route, status));
    return true;
}

}  // namespace orvex
