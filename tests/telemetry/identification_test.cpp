/*
 * Checks the pure helpers behind telemetry identification against fixed tables, then runs the
 * machine-reading entry points on this host. OS names are computed from version facts passed in as
 * values, so every branch runs on any host. The fingerprint text and its MD5 id are checked byte
 * for byte, while the live reads are only checked for shape and repeatability.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "telemetry/device_id.h"
#include "telemetry/md5_hex.h"
#include "telemetry/os_name.h"

namespace orvex {
namespace {

// Native 10.0 gives Windows_10 even when the record was not read, and 6.3 gives Windows_8_1 for
// either product type. Below that the record decides: product type 1 names the workstation
// edition, and 2 or 3 a server one.
TEST(WindowsOsName, Table) {
    struct Case {
        WindowsVersion v;
        const char* name;
    };
    // Fields: native major, native minor, record read, major, minor, platform id, product type,
    // architecture, metric 89.
    const Case cases[] = {
        {{10, 0, true, 6, 2, 2, 1, 9, 0}, "Windows_10"},
        {{10, 0, true, 6, 2, 2, 3, 9, 0}, "Windows_10"},  // server editions too
        {{10, 0, false, 0, 0, 2, 1, 0, 0}, "Windows_10"},
        {{6, 3, true, 6, 2, 2, 1, 0, 0}, "Windows_8_1"},
        {{6, 3, true, 6, 2, 2, 3, 0, 0}, "Windows_8_1"},
        {{6, 2, true, 6, 2, 2, 1, 0, 0}, "Windows_8"},  // 6.2 natively falls through to the record
        {{6, 2, true, 6, 2, 2, 3, 0, 0}, "Windows_Server_2012"},
        {{6, 1, true, 6, 1, 2, 1, 0, 0}, "Windows_7"},
        {{6, 1, true, 6, 1, 2, 2, 0, 0}, "Windows_Server_2008_R2"},
        {{6, 0, true, 6, 0, 2, 1, 0, 0}, "Windows_Vista"},
        {{6, 0, true, 6, 0, 2, 3, 0, 0}, "Windows_Server_2008"},
        {{5, 2, true, 5, 2, 2, 1, 9, 0}, "Windows_XpProfessional_x64"},
        {{5, 2, true, 5, 2, 2, 1, 0, 0}, "Windows_Server_2003"},  // workstation, not x64
        {{5, 2, true, 5, 2, 2, 3, 9, 0}, "Windows_Server_2003"},  // x64 server
        {{5, 2, true, 5, 2, 2, 3, 0, 1}, "Windows_Server_2003_R2"},
        {{5, 1, true, 5, 1, 2, 1, 0, 0}, "Windows_Xp"},
        {{5, 0, true, 5, 0, 2, 1, 0, 0}, "Windows_2000"},
        {{4, 90, true, 4, 90, 1, 1, 0, 0}, "Windows_Me"},
        {{4, 10, true, 4, 10, 1, 1, 0, 0}, "Windows_98"},
        {{4, 0, true, 4, 0, 1, 1, 0, 0}, "Windows_Nt_4"},
        {{4, 0, true, 4, 0, 2, 1, 0, 0}, ""},
        {{5, 1, false, 5, 1, 2, 1, 0, 0}, ""},  // the version query failed
        {{6, 4, true, 6, 4, 2, 1, 0, 0}, ""},
        {{11, 0, true, 11, 0, 2, 1, 0, 0}, ""},
        {{3, 51, true, 3, 51, 2, 1, 0, 0}, ""},
    };
    // At 5.2 only a workstation with architecture 9 is XP x64, and metric 89 set to 1 adds R2. 4.0
    // is named only with platform id 1. An unread record, 6.4, 11.0 and 3.51 all give the empty
    // name.
    for (const Case& c : cases) {
        // The message prints every field so a failing row can be told apart; int() prints the
        // product type as a number.
        EXPECT_EQ(WindowsOsName(c.v), c.name)
            << c.v.nativeMajor << "." << c.v.nativeMinor << " record " << c.v.major << "." << c.v.minor
            << " platform " << c.v.platformId << " type " << int(c.v.productType) << " arch "
            << c.v.architecture << " metric " << c.v.serverR2Metric;
    }
}

// Major and minor digits around a dot make the name, and whatever follows the minor is ignored. A
// missing minor, a leading non-digit or a dash in place of the dot gives the empty name.
TEST(LinuxOsName, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-18-amd64", "Linux_6_1"},
        {"5.15.153.1-microsoft-standard-WSL2", "Linux_5_15"},
        {"4.19", "Linux_4_19"},
        {"6", ""},
        {"6.", ""},
        {"", ""},
        {"x6.1", ""},
        {"6-1", ""},
    };
    for (const auto& [release, name] : cases) {
        EXPECT_EQ(LinuxOsName(release), name) << release;
    }
    // Kernel releases differ between hosts, so only the Linux_ prefix is checked; rfind at
    // position 0 is a prefix test.
    const std::string own = GetOsName();
    EXPECT_EQ(own.rfind("Linux_", 0), 0u) << own;
}

// Fingerprint text is each adapter as 12 upper-case hex digits, then drive C and drive D in
// decimal, then the processor signature in decimal, a dash and the vendor; 0x0178BFBF gives
// 24690623. A missing D repeats C, a missing C is written as 0, and no processor adds nothing.
TEST(Fingerprint, PartsAndVolumeFallbackTable) {
    const CpuSignature intel{0x0178BFBFu, "GenuineIntel"};
    const std::vector<HardwareAddress> two{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
                                           {0x00, 0x01, 0x02, 0x03, 0x04, 0x05}};
    struct Case {
        const char* name;
        DeviceFacts facts;
        const char* text;
    };
    const Case cases[] = {
        {"all_parts",
         {two, 123u, 4294967295u, intel},
         "AABBCCDDEEFF0001020304051234294967295"
         "24690623-GenuineIntel"},
        {"no_drive_d_repeats_c",
         {two, 123u, std::nullopt, intel},
         "AABBCCDDEEFF000102030405123123"
         "24690623-GenuineIntel"},
        {"no_drives_zero_twice",
         {{}, std::nullopt, std::nullopt, intel},
         "00"
         "24690623-GenuineIntel"},
        {"only_drive_d",
         {{}, std::nullopt, 7u, intel},
         "07"
         "24690623-GenuineIntel"},
        {"no_adapters_no_cpu", {{}, 5u, 6u, std::nullopt}, "56"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildFingerprint(c.facts), c.text) << c.name;
    }
}

// The expected length counts only kMaxFingerprintAdapters adapters. The 43-character tail is two
// 10-digit volumes, the 10-digit signature, the dash and the 12-letter vendor.
TEST(Fingerprint, StaysWithin1023Characters) {
    DeviceFacts facts;
    facts.adapters.assign(200, HardwareAddress{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    facts.volumeC = 4294967295u;
    facts.volumeD = 4294967295u;
    facts.cpu = CpuSignature{4294967295u, "AuthenticAMD"};
    const std::string text = BuildFingerprint(facts);
    EXPECT_LE(text.size(), 1023u);
    // The volume and processor parts survive; only adapters beyond the limit are dropped.
    EXPECT_EQ(text.size(), kMaxFingerprintAdapters * 12 + 20 + 10 + 1 + 12);
    EXPECT_EQ(text.substr(text.size() - 43), "429496729542949672954294967295-AuthenticAMD");
}

// The live id must be 32 upper-case hex characters and repeat on a second call; DeviceIdOf is then
// checked against a digest of a fingerprint from known facts.
TEST(DeviceId, StableUpperCaseHexOfTheFingerprint) {
    const std::string first = GetDeviceId();
    ASSERT_EQ(first.size(), 32u);
    for (char ch : first) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F')) << first;
    }
    EXPECT_EQ(GetDeviceId(), first);
    // A machine of known facts has a known id: MD5 of "AABBCCDDEEFF12345678178246655-GenuineIntel",
    // computed apart with md5sum.
    DeviceFacts facts;
    facts.adapters = {{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    facts.volumeC = 1234u;
    facts.volumeD = 5678u;
    facts.cpu = CpuSignature{178246655u, "GenuineIntel"};
    EXPECT_EQ(DeviceIdOf(facts), "71C9DF3A1F5D72A7122456E48A2AE81E");
    // Independently computed: MD5 of "AABBCCDDEEFF0010203123456789-GenuineIntel".
    EXPECT_EQ(Md5UpperHex("AABBCCDDEEFF0010203123456789-GenuineIntel"), "1F594ED6417BE14CC122807082D5F85B");
}

TEST(DeviceId, ReadsThisMachinesProcessorAndVolumes) {
    const DeviceFacts facts = ReadDeviceFacts();
    ASSERT_TRUE(facts.cpu.has_value());
    EXPECT_EQ(facts.cpu->vendor.size(), 12u);
    EXPECT_TRUE(facts.volumeC.has_value());
}

}  // namespace
}  // namespace orvex
