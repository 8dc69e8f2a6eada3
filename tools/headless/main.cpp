// orvex-headless CONFIG.ini INSTALL_DIR: installs the game without a window (see README).
#include <cstdio>
#include <string>

#include "tools/headless/headless.h"
#include "workflow/seven_zip_library.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: orvex-headless CONFIG.ini INSTALL_DIR\n");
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
    options.configPath = argv[1];
    options.installDir = argv[2];
    return orvex::headless::RunHeadless(options);
}
