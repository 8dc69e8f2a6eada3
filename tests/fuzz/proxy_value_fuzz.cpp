// libFuzzer target: any bytes as a proxy value (what http_proxy, --proxy or a PAC answer holds)
// for the reader every request's route comes from. Nothing may crash; a value taken names a host,
// a port from 1 to 65535, and the form messages show hides any credentials it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "down/include/nn_proxy_url.h"
#include "down/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    orvex::ProxyUrl parsed;
    if (orvex::ParseProxyValue(value, &parsed).empty() && parsed.kind != orvex::ProxyKind::Direct) {
        if (parsed.host.empty() || parsed.port < 1 || parsed.port > 65535) {
            std::abort();
        }
        // Credentials were read, so the form that messages show hides them.
        if ((!parsed.user.empty() || !parsed.password.empty()) &&
            orvex::RedactedProxyValue(value).find("***@") == std::string::npos) {
            std::abort();
        }
    }
    // The same bytes as a no_proxy list: any answer, no crash.
    (void)orvex::NoProxyMatches(value, "cdn.example.com", 443);
    return 0;
}
