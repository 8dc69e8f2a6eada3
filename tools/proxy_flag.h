// The proxy flags of the command-line tools. They reach the engine through the environment it
// reads (ORVEX_PROXY), since the tools drive it through its C interface alone.
#pragma once

#include <cstdlib>
#include <cstring>

namespace orvex::tools {

// Takes "--proxy URL" or "--no-proxy" at argv[i] (advancing i past a value). 1 when taken, 0 when
// argv[i] is no proxy flag, -1 for a missing or unusable URL.
inline int TakeProxyFlag(int argc, char** argv, int& i) {
    if (std::strcmp(argv[i], "--no-proxy") == 0) {
        ::setenv("ORVEX_PROXY", "direct", 1);
        return 1;
    }
    if (std::strcmp(argv[i], "--proxy") != 0) {
        return 0;
    }
    if (i + 1 >= argc || std::strstr(argv[i + 1], "://") == nullptr) {
        return -1;
    }
    ::setenv("ORVEX_PROXY", argv[++i], 1);
    return 1;
}

}  // namespace orvex::tools
