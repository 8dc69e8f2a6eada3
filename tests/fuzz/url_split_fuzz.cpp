// libFuzzer target: any bytes as a URL for the engine's splitters (scheme, HTTP, FTP). Nothing may
// crash; what they accept keeps to their limits and a port is always 1 to 65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "down/ftp.h"
#include "down/net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The splitters take NUL-terminated text.
    const std::string url(reinterpret_cast<const char*>(data), size);
    const int scheme = orvex::UrlScheme(url.c_str());
    if (scheme < 0 || scheme > 3) {
        std::abort();
    }
    std::string host;
    std::string path;
    int port = 0;
    if (orvex::SplitHttpUrl(url.c_str(), host, port, path) == 1) {
        if (host.size() > 1023 || path.size() > 1023 || path.empty() || path.front() != '/' ||
            (port != 80 && (port < 1 || port > 65535))) {
            std::abort();
        }
    }
    orvex::FtpUrlParts parts;
    if (orvex::SplitFtpUrl(url.c_str(), parts) != -1) {
        if (parts.port < 1 || parts.port > 65535) {
            std::abort();
        }
    }
    return 0;
}
