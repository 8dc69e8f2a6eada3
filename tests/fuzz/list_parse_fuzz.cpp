// libFuzzer target: any bytes as a release list. The parser must never crash, read out of bounds or
// produce an entry that breaks the list's own rules; a list it refuses adds nothing and names a line
// of the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "workflow/download_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<orvex::ListEntry> entries;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const orvex::ListError error = orvex::ParseListText(text, entries);
    if (!error.Ok()) {
        const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        // "..." and a character of up to 4 bytes past the cut are all an error may add.
        if (!entries.empty() || error.line > lines || error.fault == orvex::ListFault::kNone ||
            error.text.size() > orvex::kListErrorShownChars * 4 + 3 ||
            error.field.size() > orvex::kListErrorFieldChars * 4 + 3 ||
            orvex::DescribeListError(error).empty() || orvex::ListErrorText(error).empty()) {
            std::abort();
        }
    }
    for (const auto& entry : entries) {
        // A name never holds a line end, and a directory is either empty or starts with a backslash.
        if (entry.name.find('\n') != std::string::npos || (!entry.dir.empty() && entry.dir.front() != '\\')) {
            std::abort();
        }
        if (entry.size < 0) {
            std::abort();
        }
    }
    // The size field alone: an accepted size is never negative, a refused one reads as 0.
    const orvex::SizeField field = orvex::ParseSizeField(text.substr(0, 64));
    if (field.fault == orvex::ListFault::kNone) {
        if (field.value < 0) {
            std::abort();
        }
    } else if (field.value != 0) {
        std::abort();
    }
    for (int k = 0; k < 4; ++k) {
        (void)orvex::DirPrefix(text.substr(0, 64), k);
    }
    (void)orvex::VersionFromBody(text);
    return 0;
}
