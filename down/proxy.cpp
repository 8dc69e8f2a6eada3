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
#include "down/proxy_tls.h"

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
    // Guards the answers and the last fault only, and is never held across a look-up: the window's
    // thread asks for the last fault while a PAC script may take its time.
    std::mutex lock;
    std::map<std::string, std::vector<ProxyRoute>> answers;
    unsigned generation = 0;  // counts ForgetProxyAnswers
    std::string lastFault;
    // Serialises libproxy's factory, which is not thread-safe.
    std::mutex lookupLock;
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
    std::lock_guard guard(s.lookupLock);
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

// A variable as curl reads it: empty counts as unset.
const char* Var(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::vector<ProxyRoute> Decide(const std::string& scheme, const std::string& url, const std::string& host,
                               int port) {
    // The tools' flags and the override: no_proxy has no say over a proxy named for the run.
    if (const char* forced = Var("ORVEX_PROXY")) {
        return {RouteFromValue(forced, "ORVEX_PROXY")};
    }
    const char* noProxy = Env("no_proxy", "NO_PROXY");
    const bool bypass = noProxy != nullptr && NoProxyMatches(noProxy, host, port);
    // The environment as curl reads it: the scheme's own variable (http_proxy only in lower case,
    // as curl, since HTTP_PROXY can come from a request header in CGI programs), then all_proxy.
    const char* value = nullptr;
    std::string origin;
    if (scheme == "https") {
        value = Var("https_proxy");
        origin = "https_proxy";
        if (value == nullptr && (value = Var("HTTPS_PROXY")) != nullptr) {
            origin = "HTTPS_PROXY";
        }
    } else if (scheme == "http") {
        value = Var("http_proxy");
        origin = "http_proxy";
    }
    if (value == nullptr) {
        value = Var("all_proxy");
        origin = "all_proxy";
        if (value == nullptr && (value = Var("ALL_PROXY")) != nullptr) {
            origin = "ALL_PROXY";
        }
    }
    if (value != nullptr) {
        return {bypass ? ProxyRoute{} : RouteFromValue(value, origin)};
    }
    // Nothing in the environment: the desktop's settings or its PAC script, through libproxy.
    std::vector<ProxyRoute> routes;
    std::string refused;
    for (const std::string& entry : AskLibproxy(url)) {
        ProxyRoute route;
        if (ParseProxyUrl(entry, &route)) {
            route.origin = "libproxy";
            routes.push_back(route);
        } else if (refused.empty()) {
            refused = entry;
        }
    }
    if (routes.empty() && !refused.empty()) {
        // The desktop names a proxy this engine cannot use: going directly would bypass it.
        return {bypass ? ProxyRoute{} : RouteFromValue(refused, "libproxy")};
    }
    const bool direct = routes.empty() || (routes.size() == 1 && routes.front().IsDirect());
    if (direct || bypass) {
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
    std::string request("\x05\x01\x00", 3);
    if (route.kind == ProxyKind::Socks5) {
        // socks5:// as curl reads it: the name is resolved here and the proxy gets the address.
        in_addr address{};
        if (::inet_pton(AF_INET, host.c_str(), &address) != 1 && !SystemHostLookup(host, &address)) {
            *why = "无法解析 " + host;
            return TunnelResult::TargetFault;
        }
        request.push_back('\x01');
        request.append(reinterpret_cast<const char*>(&address.s_addr), 4);
    } else {
        if (host.size() > 255) {
            *why = FaultText(route, "无法转发过长的主机名");
            return TunnelResult::ProxyFault;
        }
        request.push_back('\x03');
        request.push_back(static_cast<char>(host.size()));
        request += host;
    }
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

// The SOCKS4a connect request for host:port (the proxy resolves the name; the user, if any, goes
// as the user id).
TunnelResult Socks4aTunnel(int fd, const ProxyRoute& route, const std::string& host, int port,
                           std::string* why) {
    SetTimeouts(fd, kHandshakeSeconds);
    std::string request("\x04\x01", 2);
    request.push_back(static_cast<char>((port >> 8) & 0xff));
    request.push_back(static_cast<char>(port & 0xff));
    request.append("\x00\x00\x00\x01", 4);  // 0.0.0.x: the name follows
    request += route.user;
    request.push_back('\0');
    request += host;
    request.push_back('\0');
    unsigned char answer[8] = {};
    if (!SendBytes(fd, request) || !RecvExactly(fd, answer, sizeof answer) || answer[0] != 0) {
        *why = FaultText(route, "没有按 SOCKS4a 应答");
        return TunnelResult::ProxyFault;
    }
    if (answer[1] == 0x5a) {
        return TunnelResult::Open;
    }
    // 0x5b is "rejected or failed", which covers a host behind the proxy that refused; 0x5c and
    // 0x5d are about the user id, the proxy's business.
    *why = FaultText(route, (std::string("拒绝了连接 (SOCKS4 ") + std::to_string(answer[1]) + ")").c_str());
    return answer[1] == 0x5b ? TunnelResult::TargetFault : TunnelResult::ProxyFault;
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

// A connection to the route's proxy on which the proxy's own protocol can be spoken: over TLS for
// an https:// proxy. "" or the failure's text (not yet kept). `seconds`: the time-outs of the
// relayed end, 0 for none.
template <typename Connect>
std::string OpenProxy(Socket& out, const ProxyRoute& route, Connect connect, int seconds,
                      bool* connectFailed) {
    if (route.IsUnusable()) {
        return route.refusal;
    }
    if (!Resolvable(route.host)) {
        return FaultText(route, "无法解析");
    }
    Socket s;
    if (connect(s, route.host, route.port) != 0) {
        *connectFailed = true;  // the proxy's fault, unless the caller's flags were raised meanwhile
        return FaultText(route, "无法连接");
    }
    if (route.kind == ProxyKind::Https) {
        const std::string why = WrapInProxyTls(s, route.host, seconds, &out);
        return why.empty() ? std::string() : FaultText(route, why.c_str());
    }
    out = std::move(s);
    return {};
}

// Asks the proxy of route (on an open connection) for a tunnel to host:port in its own protocol.
TunnelResult Tunnel(int fd, const ProxyRoute& route, const std::string& host, int port, std::string* why) {
    switch (route.kind) {
        case ProxyKind::Socks5:
        case ProxyKind::Socks5h:
            return Socks5Tunnel(fd, route, host, port, why);
        case ProxyKind::Socks4a:
            return Socks4aTunnel(fd, route, host, port, why);
        default:
            return HttpTunnel(fd, route, host, port, why);
    }
}

// Connects through one route with the given connect step; logs and keeps a proxy's failure.
template <typename Connect>
int ConnectRoute(Socket& out, const ProxyRoute& route, const std::string& host, int port, Connect connect,
                 int seconds, const StopFlag* stop, const StopFlag* yield) {
    if (route.IsDirect()) {
        return connect(out, host, port);
    }
    Socket s;
    bool connectFailed = false;
    if (const std::string why = OpenProxy(s, route, connect, seconds, &connectFailed); !why.empty()) {
        if (!(connectFailed && Raised(stop, yield))) {
            KeepFault(why);
        }
        return -1;
    }
    if (!route.SpeaksHttp()) {
        std::string why;
        const TunnelResult result = Tunnel(s.Get(), route, host, port, &why);
        if (result == TunnelResult::ProxyFault) {
            KeepFault(why);
            return -1;
        }
        if (result == TunnelResult::TargetFault) {
            EngineLog("%s\n", why.c_str());
            return -1;
        }
        if (seconds > 0) {
            SetTimeouts(s.Get(), seconds);  // the handshake's limits were its own
        }
    }
    out = std::move(s);
    return 0;
}

template <typename Connect>
int ConnectThroughRoutes(Socket& out, ProxyRoute* used, const std::string& host, int port, Connect connect,
                         int seconds, const StopFlag* stop, const StopFlag* yield) {
    for (const ProxyRoute& route : ProxiesFor("http://" + host + ":" + std::to_string(port) + "/")) {
        if (Raised(stop, yield)) {
            return -1;
        }
        if (ConnectRoute(out, route, host, port, connect, seconds, stop, yield) == 0) {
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
    if (!SpeaksHttp() || user.empty()) {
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
    ProxyUrl parsed;
    if (!ParseProxyValue(text, &parsed).empty()) {
        return false;
    }
    *route = ProxyRoute{};
    route->kind = parsed.kind;
    route->host = std::move(parsed.host);
    route->port = parsed.port;
    route->user = std::move(parsed.user);
    route->password = std::move(parsed.password);
    return true;
}

ProxyRoute RouteFromValue(const std::string& value, const std::string& origin) {
    ProxyRoute route;
    ProxyUrl parsed;
    if (const std::string why = ParseProxyValue(value, &parsed); !why.empty()) {
        route.origin = origin;
        route.refusal = "代理服务器 " + RedactedProxyValue(value) + " 无法使用 (" + origin + ": " + why + ")";
        EngineLog("%s\n", route.refusal.c_str());
        return route;
    }
    ParseProxyUrl(value, &route);
    route.origin = origin;
    return route;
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
    unsigned generation = 0;
    {
        std::lock_guard guard(State().lock);
        if (auto found = State().answers.find(key); found != State().answers.end()) {
            return found->second;
        }
        generation = State().generation;
    }
    // Asked outside the lock that guards the answers: a PAC script may take its time. Two threads
    // asking for one new host at once both ask; the answers are the same.
    std::vector<ProxyRoute> routes =
        Decide(scheme, scheme + "://" + host + ":" + std::to_string(port) + "/", host, port);
    std::lock_guard guard(State().lock);
    // An answer asked for before the settings were forgotten is used once, not kept.
    if (State().generation == generation) {
        State().answers.emplace(key, routes);
    }
    return routes;
}

void ForgetProxyAnswers() {
    std::lock_guard guard(State().lock);
    ++State().generation;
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
    auto connect = [&](Socket& s, const std::string& h, int p) {
        return ConnWithTime(s, kProbeConnectSeconds, 1, h.c_str(), p, flag);
    };
    std::string first;
    for (const ProxyRoute& route : ProxiesFor(url)) {
        if (route.IsDirect()) {
            return {};
        }
        Socket s;
        bool connectFailed = false;
        std::string why = OpenProxy(s, route, connect, kHandshakeSeconds, &connectFailed);
        if (connectFailed && flag->load() != 0) {
            return {};
        }
        if (why.empty() && Tunnel(s.Get(), route, host, port, &why) != TunnelResult::ProxyFault) {
            return {};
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
    return ConnectThroughRoutes(out, route, host, port, connect, seconds, stop, yield);
}

int ConnectHttpPolled(Socket& out, ProxyRoute* route, const std::string& host, int port, const StopFlag* stop,
                      unsigned lookupLimitMs) {
    auto connect = [&](Socket& s, const std::string& h, int p) {
        return ConnPolled(s, h.c_str(), p, stop, lookupLimitMs);
    };
    return ConnectThroughRoutes(out, route, host, port, connect, 0, stop, nullptr);
}

std::string RequestTarget(const ProxyRoute& route, const std::string& host, int port,
                          const std::string& path) {
    if (!route.SpeaksHttp()) {
        return path;
    }
    return "http://" + host + ":" + std::to_string(port) + path;
}

bool NoteProxyStatus(const ProxyRoute& route, int status) {
    if (!route.SpeaksHttp() || !IsAuthRefusal(status)) {
        return false;
    }
    KeepFault(AuthFaultText(route, status));
    return true;
}

}  // namespace orvex
