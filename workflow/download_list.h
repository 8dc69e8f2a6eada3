// The release's file list "checkdownloadlist.dat": one file per line with its size, content hash
// and numbered server folder, under directory lines whose indentation gives their depth.
//
//   \data                                  a directory line (depth 0)
//    glim.pkd [t] [700] [9cf] [12]         a file in \data: tag, size, hash (hex), folder
//   aldmoor.7z [a] [1000] [0x1A2B] [3]     a top-level file
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct ListEntry {
    std::string dir;   // folder inside the release, "\a\b"; empty at the top
    std::string name;  // compared byte for byte
    std::string tag;   // first bracketed field, kept verbatim
    double size = 0;   // bytes
    std::uint32_t hash = 0;
    std::int32_t folder = 0;
};

// Fixed names of the release.
inline constexpr const char* kVersionFile = "version.dat";
inline constexpr const char* kListFile = "checkdownloadlist.dat";
inline constexpr const char* kArchiveName = "aldmoor.7z";
inline constexpr const char* kGlimName = "glim.pkd";
inline constexpr const char* kDataName = "data.pkd";
inline constexpr const char* kAltGlimName = "glim_1.pkd";
inline constexpr const char* kAltDataName = "data_1.pkd";

// A list is accepted once the table holds this many entries.
inline constexpr std::size_t kMinListEntries = 5;
// Longest line the list may hold, and longest size or folder field; longer lines are skipped,
// longer fields are cut.
inline constexpr std::size_t kMaxListLine = 10239;
inline constexpr std::size_t kMaxNumberField = 255;

// d cut just before its (k+1)-th backslash; the whole of d when it holds k backslashes or fewer.
std::string DirPrefix(std::string_view d, int k);

// The C library's reading of a number, on 32 bits: leading white space, an optional sign, digits
// up to the first other character, 0 without digits; out-of-range values saturate.
std::int32_t ParseDecimal32(std::string_view text);
// The same in hexadecimal with an optional "0x"; a minus sign negates modulo 2^32.
std::uint32_t ParseHex32(std::string_view text);

// Applies the line rules to one line after another, keeping the current directory.
class ListParser {
public:
    // line excludes its line end. Appends the entry of a file line to out.
    void ParseLine(std::string_view line, std::vector<ListEntry>& out);
    const std::string& CurrentDir() const { return currentDir_; }

private:
    std::string currentDir_;
};

// Splits text at "\n" (a "\r" before it belongs to the line end) and parses every line.
void ParseListText(std::string_view text, std::vector<ListEntry>& out);

// The "version.dat" body as a release identifier: up to the first NUL, at most 259 bytes, every
// "\r\n" pair removed, and blanks, tabs and line ends around it trimmed.
std::string VersionFromBody(std::string_view body);

}  // namespace orvex
