/*
 * Maps version facts to the short system names that reports carry. WindowsOsName reads a
 * WindowsVersion through a fixed table, LinuxOsName parses the kernel release's leading numbers,
 * and GetOsName passes uname's release to the Linux parser.
 */
#include "telemetry/os_name.h"

#include <sys/utsname.h>

#include <cctype>

namespace orvex {

std::string WindowsOsName(const WindowsVersion& v) {
    // The true numbers decide first: the version record lies to programs without a manifest
    // from 8.1 on.
    if (v.nativeMajor == 6 && v.nativeMinor == 3) {
        return "Windows_8_1";
    }
    if (v.nativeMajor == 10 && v.nativeMinor == 0) {
        return "Windows_10";
    }
    // Without the extended record the remaining cases cannot be told apart, so the name is empty.
    if (!v.recordRead) {
        return {};
    }
    const bool workstation = v.productType == 1;
    switch (v.major) {
        case 4:
            if (v.minor == 0) {
                // Version 4.0 is named only when platformId is 1; any other platform gives an
                // empty name.
                return v.platformId == 1 ? "Windows_Nt_4" : "";
            }
            if (v.minor == 10) {
                return "Windows_98";
            }
            if (v.minor == 90) {
                return "Windows_Me";
            }
            return {};
        case 5:
            if (v.minor == 0) {
                return "Windows_2000";
            }
            if (v.minor == 1) {
                return "Windows_Xp";
            }
            if (v.minor == 2) {
                if (workstation && v.architecture == 9) {
                    return "Windows_XpProfessional_x64";
                }
                // A 5.2 workstation on architecture 9 is the x64 XP; anything else at 5.2 is a
                // 2003 server, and serverR2Metric picks which of the two names.
                return v.serverR2Metric == 0 ? "Windows_Server_2003" : "Windows_Server_2003_R2";
            }
            return {};
        case 6:
            if (v.minor == 0) {
                return workstation ? "Windows_Vista" : "Windows_Server_2008";
            }
            if (v.minor == 1) {
                return workstation ? "Windows_7" : "Windows_Server_2008_R2";
            }
            if (v.minor == 2) {
                return workstation ? "Windows_8" : "Windows_Server_2012";
            }
            return {};
        default:
            return {};
    }
}

std::string LinuxOsName(std::string_view release) {
    auto number = [&release](std::string& out) {
        std::size_t n = 0;
        // At most 9 digits are taken per number; for example "6.1.0-18-amd64" gives major "6",
        // then after the dot minor "1", so "Linux_6_1".
        while (n < release.size() && n < 9 && std::isdigit(static_cast<unsigned char>(release[n]))) {
            ++n;
        }
        out.assign(release.substr(0, n));
        release.remove_prefix(n);
        return n > 0;
    };
    std::string major;
    std::string minor;
    // A release with no leading number, or with no dot right after it, gives an empty name.
    if (!number(major) || release.empty() || release.front() != '.') {
        return {};
    }
    release.remove_prefix(1);
    if (!number(minor)) {
        return {};
    }
    return "Linux_" + major + "_" + minor;
}

std::string GetOsName() {
    utsname names{};
    if (uname(&names) != 0) {
        return {};
    }
    return LinuxOsName(names.release);
}

}  // namespace orvex
