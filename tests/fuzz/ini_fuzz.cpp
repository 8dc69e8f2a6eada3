// libFuzzer target: any bytes as an INI file. Reading must never crash; a value written into ASCII
// text must read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const char* const kSections[] = {"config", "CONFIG", "lnks", "Install"};
    static const char* const kKeys[] = {"domainurl", "installpath", "isnormal", "Version"};
    for (const char* section : kSections) {
        for (const char* key : kKeys) {
            (void)orvex::IniFindInText(text, section, key);
        }
    }
    // Text that is neither UTF-8 nor GBK cannot be decoded, and a write into it is not promised to
    // read back; plain ASCII always can.
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return 0;
        }
    }
    const char* section = kSections[size % 4];
    const char* key = kKeys[(size / 4) % 4];
    const std::string written = orvex::IniWriteInText(text, section, key, "value-1");
    const auto back = orvex::IniFindInText(written, section, key);
    if (!back || *back != "value-1") {
        std::abort();
    }
    return 0;
}
