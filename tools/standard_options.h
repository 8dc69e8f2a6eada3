// --help and --version, the same way in every command-line tool: help to standard output and exit
// 0, the package's version likewise, so that `tool --help | less` and scripts asking for the
// version work; a wrong option is the caller's business (usage to standard error, exit 2).
#pragma once

#include <cstdio>
#include <cstring>

#ifndef ORVEX_VERSION
#error "ORVEX_VERSION is set by the build (link orvex_tool_version)"
#endif

namespace orvex::tools {

enum class StandardOption { kNone, kHelp, kVersion };

// The first --help or --version among the arguments wins, wherever it stands, so that adding
// --help to a half-typed command line shows the help rather than a usage error.
inline StandardOption FindStandardOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            return StandardOption::kHelp;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            return StandardOption::kVersion;
        }
    }
    return StandardOption::kNone;
}

inline void PrintVersion(const char* program) {
    std::printf("%s (Orvex) %s\n", program, ORVEX_VERSION);
}

// Prints the help (the usage, a blank line, the description) or the version when asked and returns
// true: the tool then exits 0.
inline bool HandleStandardOption(int argc, char** argv, const char* program, const char* usage,
                                 const char* description) {
    switch (FindStandardOption(argc, argv)) {
        case StandardOption::kHelp:
            std::printf("%s\n%s", usage, description);
            return true;
        case StandardOption::kVersion:
            PrintVersion(program);
            return true;
        case StandardOption::kNone:
            break;
    }
    return false;
}

// Names an option the tool does not know, the way GNU getopt does ("unrecognized option '--x'",
// "invalid option -- 'x'"), then prints the usage; all on standard error.
inline void UnrecognizedOption(const char* program, const char* arg, const char* usage) {
    if (arg[0] == '-' && arg[1] == '-') {
        std::fprintf(stderr, "%s: unrecognized option '%s'\n", program, arg);
    } else {
        std::fprintf(stderr, "%s: invalid option -- '%c'\n", program, arg[1]);
    }
    std::fputs(usage, stderr);
}

}  // namespace orvex::tools
