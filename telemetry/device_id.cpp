#include "telemetry/device_id.h"

#include <cpuid.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "telemetry/md5_hex.h"

namespace orvex {
namespace {

std::vector<HardwareAddress> ReadAdapters() {
    std::vector<HardwareAddress> adapters;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return adapters;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        sockaddr_ll link{};
        std::memcpy(&link, entry->ifa_addr, sizeof link);
        HardwareAddress address{};
        std::memcpy(address.data(), link.sll_addr, std::min<std::size_t>(link.sll_halen, address.size()));
        adapters.push_back(address);
    }
    freeifaddrs(list);
    return adapters;
}

std::optional<std::uint32_t> VolumeId(const std::string& root) {
    struct statvfs info {};
    if (root.empty() || statvfs(root.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(info.f_fsid);
}

std::optional<CpuSignature> ReadCpu() {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) {
        return std::nullopt;
    }
    char vendor[12];
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    CpuSignature cpu;
    cpu.vendor.assign(vendor, sizeof vendor);
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return std::nullopt;
    }
    cpu.featureEdx = d;
    return cpu;
}

}  // namespace

std::string BuildFingerprint(const DeviceFacts& facts) {
    std::string text;
    char part[64];
    std::size_t count = 0;
    for (const HardwareAddress& a : facts.adapters) {
        if (count++ == kMaxFingerprintAdapters) {
            break;
        }
        std::snprintf(part, sizeof part, "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
        text += part;
    }
    // A volume that cannot be read contributes the number read last.
    std::uint32_t serial = facts.volumeC.value_or(0);
    text += std::to_string(serial);
    serial = facts.volumeD.value_or(serial);
    text += std::to_string(serial);
    if (facts.cpu) {
        // "%s" of the vendor text: it ends at a NUL, should a processor give one.
        std::string vendor = facts.cpu->vendor.substr(0, facts.cpu->vendor.find('\0'));
        text += std::to_string(facts.cpu->featureEdx) + "-" + vendor;
    }
    return text;
}

DeviceFacts ReadDeviceFacts() {
    DeviceFacts facts;
    facts.adapters = ReadAdapters();
    // The system volume stands for drive C and the home folder's volume for drive D. The mount
    // table is not walked: reports run on several threads at once and getmntent is not reentrant.
    facts.volumeC = VolumeId("/");
    const char* home = std::getenv("HOME");
    facts.volumeD = VolumeId(home != nullptr && home[0] == '/' ? home : "");
    facts.cpu = ReadCpu();
    return facts;
}

std::string DeviceIdOf(const DeviceFacts& facts) {
    return Md5UpperHex(BuildFingerprint(facts));
}

std::string GetDeviceId() {
    return DeviceIdOf(ReadDeviceFacts());
}

}  // namespace orvex
