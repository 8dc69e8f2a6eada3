// orvex-headless CONFIG.ini INSTALL_DIR: installs the game without a window (see README).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "down/include/nn_rate.h"
#include "tools/headless/headless.h"
#include "tools/headless/verify.h"
#include "tools/proxy_flag.h"
#include "tools/standard_options.h"
#include "workflow/seven_zip_library.h"

namespace {

// Printed to standard error on every usage error (a missing value, a bad rate, the wrong number of
// arguments, --verify with --heal), and also handed to the standard-option handler and
// UnrecognizedOption.
constexpr char kUsage[] =
    "usage: orvex-headless [--verbose] [--proxy URL | --no-proxy] [--limit-rate RATE]\n"
    "                      [--limit-rate-file FILE] CONFIG.ini INSTALL_DIR\n"
    "       orvex-headless --verify [--proxy URL | --no-proxy] CONFIG.ini INSTALL_DIR\n"
    "       orvex-headless --heal [--proxy URL | --no-proxy] CONFIG.ini INSTALL_DIR\n"
    "       orvex-headless --help | --version\n";

// Its exit statuses match main's returns: 2 for usage and proxy errors, 41 when 7-Zip's library is
// missing, and the --verify and --heal codes come from RunVerify.
constexpr char kHelp[] =
    "Installs Aldmoor into INSTALL_DIR (a full path) without a window, from the hosts that\n"
    "CONFIG.ini names, and prints the installer's status texts and progress: a line whenever\n"
    "the phase or a tenth of the progress changes.\n"
    "\n"
    "  --verbose     also list every extracted item, and a progress line every three seconds\n"
    "  --proxy URL   send every request through this proxy (host:port, http://, https://,\n"
    "                socks4a://, socks5://, socks5h://); one that cannot be used ends the run\n"
    "  --no-proxy    send every request directly, whatever the environment says\n"
    "  --limit-rate RATE\n"
    "                download at most RATE bytes per second over all connections together\n"
    "                (as curl writes it: 500K, 2M, 1G; 0 for no cap)\n"
    "  --limit-rate-file FILE\n"
    "                on SIGHUP, read a RATE from FILE and make it the cap at once\n"
    "  --verify      check the game in INSTALL_DIR against the release and fetch nothing but\n"
    "                its list and the archive's index: one line per damaged file and what a\n"
    "                repair would fetch; exit 0 when whole, 3 when damaged, 4 when the\n"
    "                index cannot be had (a host that ignores Range, an unsound index)\n"
    "  --heal        --verify, then repair what is damaged by fetching only the archive's\n"
    "                solid blocks that hold it; files the release does not list stay as\n"
    "                they are; exit 0 when whole afterwards, 4 as for --verify or when the\n"
    "                hosts ignore Range, 5 when it cannot heal (a block that fails its CRC,\n"
    "                a failed write; the install folder keeps what it had)\n"
    "  --help        show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "SIGUSR1 pauses the installation, SIGUSR2 continues it; with --limit-rate-file, SIGHUP\n"
    "changes the cap to the RATE the file holds then.\n"
    "\n"
    "Exit status: 0 when every listed file is in place; the installer's error code otherwise\n"
    "(11, 23, 24, 25, 28, 41, ...; 24 when no host gave the release identifier, as when the\n"
    "proxy fails); 1 when it stopped without one; 2 for a usage or configuration error, or a\n"
    "--proxy or ORVEX_PROXY that names no usable proxy.\n"
    "\n"
    "Manual page: orvex-headless(1).\n";

// Takes "--NAME VALUE" or "--NAME=VALUE" at argv[i] (advancing i past a separate value) into *value.
// 1 when taken, 0 when argv[i] is another argument, -1 when the value is missing (said on standard
// error).
int TakeValueFlag(int argc, char** argv, int& i, const char* name, std::string* value) {
    // A prefix match alone would also accept "--limit-rate-file" for "--limit-rate", so the
    // character after the prefix decides.
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argv[i], name, length) != 0) {
        return 0;
    }
    // With "--limit-rate=2M" the value is "2M" and i stays put.
    if (argv[i][length] == '=') {
        *value = argv[i] + length + 1;
        return 1;
    }
    // With "--limit-rate-file x" and name "--limit-rate", the character after the 12 matched ones
    // is '-', so this returns 0 and the caller can try the longer name.
    if (argv[i][length] != '\0') {
        return 0;
    }
    // A flag given as the last argument has no value; the caller then prints usage and exits with
    // 2.
    if (i + 1 >= argc) {
        std::fprintf(stderr, "orvex-headless: option '%s' requires an argument\n", name);
        return -1;
    }
    *value = argv[++i];
    return 1;
}

}  // namespace

// The order matters: standard options come first and return 0 when handled, then the arguments are
// parsed, then the count is checked, then the proxy environment, then the 7-Zip library, and only
// then the choice of mode.
int main(int argc, char** argv) {
    if (orvex::tools::HandleStandardOption(argc, argv, "orvex-headless", kUsage, kHelp)) {
        return 0;
    }
    std::vector<char*> args;
    bool verbose = false;
    bool verify = false;
    bool heal = false;
    std::int64_t limitRate = -1;
    std::string limitRateFile;
    for (int i = 1; i < argc; ++i) {
        // Each later test requires taken == 0, so the first handler that takes the argument wins
        // and a negative result skips straight to the usage error.
        int taken = orvex::tools::TakeProxyFlag(argc, argv, i, "orvex-headless");
        if (taken == 0 && std::strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
            taken = 1;
        }
        if (taken == 0 && std::strcmp(argv[i], "--verify") == 0) {
            verify = true;
            taken = 1;
        }
        if (taken == 0 && std::strcmp(argv[i], "--heal") == 0) {
            heal = true;
            taken = 1;
        }
        // The rate is parsed only when the flag was taken with a value. A value that does not
        // parse turns taken into -1, so the run exits with 2 after the message.
        std::string rate;
        if (taken == 0 && (taken = TakeValueFlag(argc, argv, i, "--limit-rate", &rate)) == 1 &&
            !orvex::ParseRate(rate, &limitRate)) {
            std::fprintf(stderr, "orvex-headless: '%s' is no rate (such as 500K, 2M or 0)\n", rate.c_str());
            taken = -1;
        }
        if (taken == 0) {
            taken = TakeValueFlag(argc, argv, i, "--limit-rate-file", &limitRateFile);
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
    // Exactly two positional arguments are needed, CONFIG.ini and then INSTALL_DIR; any other
    // count exits with 2.
    if (args.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The environment is checked only after the arguments are accepted, so a usage error is
    // reported first; a proxy it cannot use exits with 2.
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
    // This conflict is tested after the library check, so both flags with no 7-Zip library give 41
    // rather than 2.
    if (verify && heal) {
        std::fprintf(stderr,
                     "orvex-headless: --verify and --heal do not go together (--heal verifies first)\n");
        std::fputs(kUsage, stderr);
        return 2;
    }
    // --verbose, --limit-rate and --limit-rate-file are parsed but not passed to a check or a
    // heal.
    if (verify || heal) {
        orvex::headless::VerifyOptions check;
        check.configPath = args[0];
        check.installDir = args[1];
        check.heal = heal;
        return orvex::headless::RunVerify(check);
    }
    // out, progressIntervalMs and reports keep their defaults: stdout, 3000 ms and the build's
    // settings.
    orvex::headless::Options options;
    options.configPath = args[0];
    options.installDir = args[1];
    options.verbose = verbose;
    options.limitRate = limitRate;
    options.limitRateFile = limitRateFile;
    return orvex::headless::RunHeadless(options);
}
