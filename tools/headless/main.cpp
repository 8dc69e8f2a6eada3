// orvex-headless CONFIG.ini INSTALL_DIR: installs the game without a window (see README).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/headless/headless.h"
#include "tools/proxy_flag.h"
#include "workflow/seven_zip_library.h"

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 1; i < argc; ++i) {
        const int taken = orvex::tools::TakeProxyFlag(argc, argv, i);
        if (taken < 0) {
            args.clear();
            break;
        }
        if (taken == 0) {
            args.push_back(argv[i]);
        }
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: orvex-headless [--proxy URL | --no-proxy] CONFIG.ini INSTALL_DIR\n");
        return 2;
    }
    // Without 7-Zip's library nothing could be extracted: say so before downloading anything. 41 is
    // the installer's code for a failed extraction.
    std::string why;
    if (orvex::SevenZipLibrary::Get(&why) == nullptr) {
        std::fprintf(stderr, "orvex-headless: %s\n", why.c_str());
        return 41;
    }
    orvex::headless::Options options;
    options.configPath = args[0];
    options.installDir = args[1];
    return orvex::headless::RunHeadless(options);
}
