// How a proxy value is read: the forms curl, wget and apt users write in http_proxy and friends.
// Header-only, so that the command-line tools refuse a --proxy value with the same words the engine
// would use, without linking the engine's insides.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace orvex {

enum class ProxyKind {
    Direct,
    Http,     // CONNECT for HTTPS, the absolute URL for plain HTTP
    Https,    // the same over TLS to the proxy
    Socks4a,  // SOCKS4a: the proxy resolves the name
    Socks5,   // SOCKS5, the name resolved here
    Socks5h,  // SOCKS5, the name resolved by the proxy
};

struct ProxyUrl {
    ProxyKind kind = ProxyKind::Direct;
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
};

namespace proxy_url_detail {

inline std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

inline int Hex(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

inline std::string PercentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

inline bool Port(std::string_view text, int* port) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
        return false;
    }
    *port = value;
    return true;
}

}  // namespace proxy_url_detail

// The value as it may be shown: whatever stands before an '@' (a user and password) becomes "***".
inline std::string RedactedProxyValue(std::string_view text) {
    const std::size_t start = text.find("://") == std::string_view::npos ? 0 : text.find("://") + 3;
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at < start) {
        return std::string(text);
    }
    return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

// Reads one proxy value as curl does: "host:port" alone is an HTTP proxy (a port is required
// without a scheme, where curl would assume 1080); the schemes http://,
// https:// (TLS to the proxy), socks4a://, socks5:// and socks5h:// are taken, and socks:// (what
// libproxy answers for a desktop's SOCKS setting) as socks5h://. Without a port curl assumes 1080
// (443 for https://). A user and password before '@' are percent-decoded; a path after the host is
// ignored. "direct" and "direct://" mean none. Returns "" with *out set, or why the value is no
// proxy (the value itself is not in the text: the caller names it, redacted).
inline std::string ParseProxyValue(std::string_view text, ProxyUrl* out) {
    using namespace proxy_url_detail;
    const std::string lower = Lower(text);
    if (lower == "direct" || lower == "direct://") {
        *out = ProxyUrl{};
        return {};
    }
    if (text.empty()) {
        return "it is empty";
    }
    ProxyUrl r;
    std::string_view rest = text;
    const std::size_t colon = text.find("://");
    const bool bare = colon == std::string_view::npos;
    if (bare) {
        r.kind = ProxyKind::Http;
        r.port = 1080;
    } else {
        const std::string scheme = lower.substr(0, colon);
        if (scheme == "http") {
            r.kind = ProxyKind::Http;
            r.port = 1080;
        } else if (scheme == "https") {
            r.kind = ProxyKind::Https;
            r.port = 443;
        } else if (scheme == "socks4a") {
            r.kind = ProxyKind::Socks4a;
            r.port = 1080;
        } else if (scheme == "socks5") {
            r.kind = ProxyKind::Socks5;
            r.port = 1080;
        } else if (scheme == "socks5h" || scheme == "socks") {
            r.kind = ProxyKind::Socks5h;
            r.port = 1080;
        } else {
            return "the scheme \"" + scheme +
                   "://\" is not one of http://, https://, socks4a://, socks5://, socks5h://";
        }
        rest = rest.substr(colon + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = rest.substr(0, at);
        const std::size_t split = credentials.find(':');
        r.user = PercentDecode(credentials.substr(0, split));
        if (split != std::string_view::npos) {
            r.password = PercentDecode(credentials.substr(split + 1));
        }
        rest = rest.substr(at + 1);
    }
    bool explicitPort = false;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return "the address has no closing ']'";
        }
        r.host.assign(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !Port(rest.substr(1), &r.port))) {
            return "the port is not a number from 1 to 65535";
        }
        explicitPort = !rest.empty();
    } else {
        if (const std::size_t c = rest.rfind(':'); c != std::string_view::npos) {
            if (!Port(rest.substr(c + 1), &r.port)) {
                return "the port is not a number from 1 to 65535";
            }
            explicitPort = true;
            rest = rest.substr(0, c);
        }
        r.host.assign(rest);
    }
    if (r.host.empty()) {
        return "it names no host";
    }
    // Without a scheme a port is asked for too: a lone word is more often a slip (a file name taken
    // as --proxy's value) than a proxy on curl's default port.
    if (bare && !explicitPort) {
        return "without a scheme, host:port is expected";
    }
    if (r.host.find_first_of(" \t\r\n") != std::string::npos) {
        return "the host name holds a space";
    }
    *out = std::move(r);
    return {};
}

}  // namespace orvex
