// orvex-headless CONFIG.ini INSTALL_DIR: installs the game without a window (see README).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/headless/headless.h"
#include "tools/proxy_flag.h"
#include "tools/standard_options.h"
#include "workflow/seven_zip_library.h"

namespace {

constexpr char kUsage[] =
    "usage: orvex-headless [--proxy URL | --no-proxy] CONFIG.ini INSTALL_DIR\n"
    "       orvex-headless --help | --version\n";

constexpr char kHelp[] =
    "Installs Aldmoor into INSTALL_DIR (a full path) without a window, from the hosts that\n"
    "CONFIG.ini names, and prints the installer's status texts and progress.\n"
    "\n"
    "  --proxy URL   send every request through this proxy (http://, socks5://, socks5h://)\n"
    "  --no-proxy    send every request directly, whatever the environment says\n"
    "  --help        show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "SIGUSR1 pauses the installation, SIGUSR2 continues it.\n"
    "\n"
    "Exit status: 0 when every listed file is in place; the installer's error code otherwise\n"
    "(11, 23, 25, 28, 41, ...); 1 when it stopped without one; 2 for a usage or configuration\n"
    "error.\n"
    "\n"
    "Manual page: orvex-headless(1).\n";

}  // namespace

int main(int argc, char** argv) {
    if (orvex::tools::HandleStandardOption(argc, argv, "orvex-headless", kUsage, kHelp)) {
        return 0;
    }
    std::vector<char*> args;
    bool wrong = false;
    for (int i = 1; i < argc && !wrong; ++i) {
        const int taken = orvex::tools::TakeProxyFlag(argc, argv, i);
        // Anything else that looks like an option is one this program does not know.
        wrong = taken < 0 || (taken == 0 && argv[i][0] == '-' && argv[i][1] != '\0');
        if (taken == 0) {
            args.push_back(argv[i]);
        }
    }
    if (wrong || args.size() != 2) {
        std::fputs(kUsage, stderr);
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
