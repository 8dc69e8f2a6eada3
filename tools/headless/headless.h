// One installation without a window: the installer's workflow driven from a console, for servers,
// scripted checks and the installation benchmark. The program orvex-headless is a thin main around
// RunHeadless; tests call it in a child process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "telemetry/report_settings.h"

namespace orvex::headless {

struct Options {
    std::string configPath;  // a configuration of the embedded form (UTF-8 or GBK INI)
    std::string installDir;  // the install folder, as a user would type it
    // Every extracted item on standard output, and a progress line every progressIntervalMs. Without
    // it a progress line comes whenever the phase or the tenth of a bar changes, and only the items
    // that failed are named, so the output grows with the installation's steps, not with its
    // length or its number of files.
    bool verbose = false;
    int progressIntervalMs = 3000;
    std::FILE* out = stdout;  // progress lines and status texts
    // Where the reports go and how they are signed; the build's settings when absent.
    std::optional<ReportSettings> reports;
    // The download cap in bytes per second from the start (0: none); the engine's own (none) when
    // negative.
    std::int64_t limitRate = -1;
    // A file holding a RATE ("500K", "2M", "0"): each SIGHUP reads it again and sets the cap to it
    // during the run. Empty: SIGHUP keeps its usual meaning.
    std::string limitRateFile;
};

// Loads the configuration from the file (it replaces the embedded one for this process), presses
// Install and runs the progress loop on the calling thread until the pipeline has finished or
// given up. 0 when it finished with every listed file in place with its listed size and hash;
// otherwise the workflow's last error code (for example 23, or 28 for a full disk), 2 when the
// install folder is empty or the configuration cannot be used, and 1 when the pipeline stopped
// without an error code. Each cap it sets is printed as "limit-rate: N bytes/s" ("limit-rate: none"),
// read back from the engine. It sets the extraction's item lines for the process (see
// SetExtractItemLines); they go to standard output, whatever out is. Every event report it raised
// has ended when it returns, and none starts afterwards, so the caller may return from main.
int RunHeadless(const Options& options);

// Puts the file at path in place of the built-in configuration for the rest of the process; false
// when it cannot be read.
bool ReplaceConfiguration(const std::string& path);

}  // namespace orvex::headless
