// Folder texts of the install: the download folder inside the install folder and the status file
// in it, joined the way the installer always joined them.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

inline constexpr const char* kDownloadFolderName = "tmp_download";
inline constexpr const char* kStatusFileName = "downinfo.ini";

// Replaces each doubled separator "//" by one, left to right without overlap ("///" gives "//"),
// which is what joining a folder that already ends with '/' needs.
inline std::string CollapseDoubledSeparators(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            ++i;
        }
    }
    return out;
}

}  // namespace orvex
