// orvex-headless CONFIG.ini INSTALL_DIR: installs the game without a window (see README).
#include <cstdio>

#include "tools/headless/headless.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: orvex-headless CONFIG.ini INSTALL_DIR\n");
        return 2;
    }
    orvex::headless::Options options;
    options.configPath = argv[1];
    options.installDir = argv[2];
    return orvex::headless::RunHeadless(options);
}
