// The short operating-system name that reports carry as "os" and the window uses for its layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

// What the Windows version queries answer; the naming table below is a function of these alone.
struct WindowsVersion {
    std::uint32_t nativeMajor = 0;  // true version numbers of the system library
    std::uint32_t nativeMinor = 0;
    bool recordRead = true;  // the extended version record could be read
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t platformId = 2;
    std::uint8_t productType = 1;    // 1 = workstation, anything else counts as server
    std::uint16_t architecture = 0;  // 9 = x64
    int serverR2Metric = 0;          // non-zero on the second release of the 2003 server
};

// "Windows_10", "Windows_Xp", ...; empty for a system the table does not name.
std::string WindowsOsName(const WindowsVersion& version);

// The name on Linux, from the kernel release ("6.1.0-18-amd64" gives "Linux_6_1"); empty when the
// release does not start with "<major>.<minor>".
std::string LinuxOsName(std::string_view kernelRelease);

// The running system's name (uname's release on Linux).
std::string GetOsName();

}  // namespace orvex
