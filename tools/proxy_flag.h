// The proxy flags of the command-line tools. They reach the engine through the environment it
// reads (ORVEX_PROXY), since the tools drive it through its C interface alone. A proxy named for
// the run that cannot be used ends the run before anything starts: it never means "directly".
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "down/include/nn_proxy_url.h"

namespace orvex::tools {

// Whether value is a proxy the engine can use ("direct" included); otherwise says why on standard
// error, naming the program, where the value came from and the value (without its credentials).
inline bool CheckProxyValue(const char* program, const char* origin, const char* value) {
    ProxyUrl parsed;
    const std::string why = ParseProxyValue(value, &parsed);
    if (why.empty()) {
        return true;
    }
    std::fprintf(stderr, "%s: %s '%s' is not a usable proxy: %s\n", program, origin,
                 RedactedProxyValue(value).c_str(), why.c_str());
    return false;
}

// Takes "--proxy URL", "--proxy=URL" or "--no-proxy" at argv[i] (advancing i past a value). 1 when
// taken, 0 when argv[i] is no proxy flag, -1 for a missing or unusable URL (said on standard error).
// URL is read as curl reads a proxy: "host:port" is an HTTP proxy.
inline int TakeProxyFlag(int argc, char** argv, int& i, const char* program) {
    if (std::strcmp(argv[i], "--no-proxy") == 0) {
        ::setenv("ORVEX_PROXY", "direct", 1);
        return 1;
    }
    const char* value = nullptr;
    if (std::strncmp(argv[i], "--proxy=", 8) == 0) {
        value = argv[i] + 8;
    } else if (std::strcmp(argv[i], "--proxy") == 0) {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: option '--proxy' requires an argument\n", program);
            return -1;
        }
        value = argv[++i];
    } else {
        return 0;
    }
    if (!CheckProxyValue(program, "--proxy", value)) {
        return -1;
    }
    ::setenv("ORVEX_PROXY", value, 1);
    return 1;
}

// A proxy named by ORVEX_PROXY in the environment (not by a flag) is checked the same way before
// the run starts.
inline bool CheckProxyEnvironment(const char* program) {
    const char* value = std::getenv("ORVEX_PROXY");
    return value == nullptr || *value == '\0' || CheckProxyValue(program, "ORVEX_PROXY", value);
}

}  // namespace orvex::tools
