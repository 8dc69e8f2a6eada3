// orvex-headless CONFIG.ini INSTALL_DIR: installs the game without a window (see README).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/headless/headless.h"
#include "tools/proxy_flag.h"
#include "tools/standard_options.h"
#include "workflow/seven_zip_library.h"

namespace {

constexpr char kUsage[] =
    "usage: orvex-headless [--verbose] [--proxy URL | --no-proxy] CONFIG.ini INSTALL_DIR\n"
    "       orvex-headless --help | --version\n";

constexpr char kHelp[] =
    "Installs Aldmoor into INSTALL_DIR (a full path) without a window, from the hosts that\n"
    "CONFIG.ini names, and prints the installer's status texts and progress: a line whenever\n"
    "the phase or a tenth of the progress changes.\n"
    "\n"
    "  --verbose     also list every extracted item, and a progress line every three seconds\n"
    "  --proxy URL   send every request through this proxy (host:port, http://, https://,\n"
    "                socks4a://, socks5://, socks5h://); one that cannot be used ends the run\n"
    "  --no-proxy    send every request directly, whatever the environment says\n"
    "  --help        show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "SIGUSR1 pauses the installation, SIGUSR2 continues it.\n"
    "\n"
    "Exit status: 0 when every listed file is in place; the installer's error code otherwise\n"
    "(11, 23, 24, 25, 28, 41, ...; 24 when no host gave the release identifier, as when the\n"
    "proxy fails); 1 when it stopped without one; 2 for a usage or configuration error, or a\n"
    "--proxy or ORVEX_PROXY that names no usable proxy.\n"
    "\n"
    "Manual page: orvex-headless(1).\n";

}  // namespace

int main(int argc, char** argv) {
    if (orvex::tools::HandleStandardOption(argc, argv, "orvex-headless", kUsage, kHelp)) {
        return 0;
    }
    std::vector<char*> args;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        int taken = orvex::tools::TakeProxyFlag(argc, argv, i, "orvex-headless");
        if (taken == 0 && std::strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
            taken = 1;
        }
        if (taken < 0) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        // Anything else that looks like an option is one this program does not know.
        if (taken == 0 && argv[i][0] == '-' && argv[i][1] != '\0') {
            orvex::tools::UnrecognizedOption("orvex-headless", argv[i], kUsage);
            return 2;
        }
        if (taken == 0) {
            args.push_back(argv[i]);
        }
    }
    if (args.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!orvex::tools::CheckProxyEnvironment("orvex-headless")) {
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
    options.verbose = verbose;
    return orvex::headless::RunHeadless(options);
}
