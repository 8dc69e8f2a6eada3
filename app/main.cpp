// The installer. Everything it needs is built in: besides --help and --version it takes only Qt's
// own options (such as -platform), which go to Qt untouched.
#include "app/orvex_app.h"
#include "tools/standard_options.h"

namespace {

constexpr char kUsage[] = "usage: orvex [--help | --version]\n";

constexpr char kHelp[] =
    "Installs the online game Aldmoor into a folder of the user's choice through its window:\n"
    "downloads the release over HTTPS, checks and unpacks it and puts its launchers on the\n"
    "desktop.\n"
    "\n"
    "  --help        show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Qt's own options (such as -platform xcb) are passed to Qt.\n"
    "\n"
    "Manual page: orvex(1).\n";

}  // namespace

int main(int argc, char** argv) {
    // Before anything else, so that asking for the help needs neither a display nor the lock that
    // keeps a second installer away.
    if (orvex::tools::HandleStandardOption(argc, argv, "orvex", kUsage, kHelp)) {
        return 0;
    }
    return orvex::RunOrvexApp(argc, argv);
}
