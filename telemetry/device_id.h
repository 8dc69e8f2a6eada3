// A device identifier that stays the same for one machine across runs without storing anything:
// the MD5 of a fingerprint of its network hardware addresses, two volume ids and the processor.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex {

using HardwareAddress = std::array<std::uint8_t, 6>;

struct CpuSignature {
    std::uint32_t featureEdx = 0;  // EDX of CPUID leaf 1
    std::string vendor;            // EBX, EDX, ECX of leaf 0 as 12 characters
};

// What the machine answered; a part that could not be read is empty.
struct DeviceFacts {
    std::vector<HardwareAddress> adapters;  // in the order the system lists them
    std::optional<std::uint32_t> volumeC;   // id of the volume standing in for drive C
    std::optional<std::uint32_t> volumeD;   // ... and for drive D
    std::optional<CpuSignature> cpu;
};

// At most this many adapters enter the fingerprint, so it stays within 1,023 characters.
inline constexpr std::size_t kMaxFingerprintAdapters = 80;

// Adapters as "%02X" x 6 each, then "%u" of volume C and of volume D, then "%u-%s" of the
// processor. An unreadable volume repeats the number read before it (0 when there is none).
std::string BuildFingerprint(const DeviceFacts& facts);

// The machine's facts: getifaddrs hardware addresses (loopback left out), the filesystem ids of
// "/" (for drive C) and of the home folder (for drive D), CPUID leaves 0 and 1.
DeviceFacts ReadDeviceFacts();

// 32 upper-case hexadecimal digits: MD5 of BuildFingerprint(facts).
std::string DeviceIdOf(const DeviceFacts& facts);

// DeviceIdOf(ReadDeviceFacts()).
std::string GetDeviceId();

}  // namespace orvex
