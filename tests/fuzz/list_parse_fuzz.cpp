// libFuzzer target: any bytes as a release list. The parser must never crash, read out of bounds or
// produce an entry that breaks the list's own rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "workflow/download_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<orvex::ListEntry> entries;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    orvex::ParseListText(text, entries);
    for (const auto& entry : entries) {
        // A name never holds a line end, and a directory is either empty or starts with a backslash.
        if (entry.name.find('\n') != std::string::npos || (!entry.dir.empty() && entry.dir.front() != '\\')) {
            std::abort();
        }
        if (entry.size > 2147483647.0 || entry.size < -2147483648.0) {
            std::abort();
        }
    }
    for (int k = 0; k < 4; ++k) {
        (void)orvex::DirPrefix(text.substr(0, 64), k);
    }
    (void)orvex::VersionFromBody(text);
    return 0;
}
