// The release's file list "checkdownloadlist.dat": one file per line with its size, content hash
// and numbered server folder, under directory lines whose indentation gives their depth.
//
//   \data                                  a directory line (depth 0)
//    glim.pkd [t] [700] [9cf] [12]         a file in \data: tag, size, hash (hex), folder
//   aldmoor.7z [a] [1000] [0x1A2B] [3]     a top-level file
//
// The size is a decimal byte count up to 2^63-1. A size that is negative, not a number or larger
// than that makes the whole list an error that names the line; every other line rule is lenient,
// as the C library reads numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct ListEntry {
    std::string dir;        // folder inside the release, "\a\b"; empty at the top
    std::string name;       // compared byte for byte
    std::string tag;        // first bracketed field, kept verbatim
    std::int64_t size = 0;  // bytes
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

// Why a line makes the list unusable.
enum class ListFault {
    kNone,
    kSizeNegative,   // a minus sign in the size field
    kSizeNotNumber,  // anything but blanks, an optional "+" and decimal digits
    kSizeTooLarge,   // more than 2^63-1 bytes
};

// The first line of a list that breaks its rules; line 0 when none does.
struct ListError {
    std::size_t line = 0;  // 1-based, counting every line of the text
    ListFault fault = ListFault::kNone;
    std::string field;  // the faulty field as written, cut for showing
    std::string text;   // the line as written, cut for showing
    bool Ok() const { return line == 0; }
};

// How much of a faulty line and field an error keeps, in characters.
inline constexpr std::size_t kListErrorShownChars = 120;
inline constexpr std::size_t kListErrorFieldChars = 40;

// For the log: "line 7: the size field "12abc" is not a decimal byte count: <line>".
std::string DescribeListError(const ListError& error);
// For the user, in the window's language.
std::string ListErrorText(const ListError& error);

// The size field: surrounding blanks, an optional "+", then decimal digits only. A field that is
// empty or blank reads as 0, as a missing field does. fault is kNone when the field is accepted.
struct SizeField {
    std::int64_t value = 0;
    ListFault fault = ListFault::kNone;
};
SizeField ParseSizeField(std::string_view field);

// The C library's reading of a number, on 32 bits: leading white space, an optional sign, digits
// up to the first other character, 0 without digits; out-of-range values saturate.
std::int32_t ParseDecimal32(std::string_view text);
// The same in hexadecimal with an optional "0x"; a minus sign negates modulo 2^32.
std::uint32_t ParseHex32(std::string_view text);

// Applies the line rules to one line after another, keeping the current directory and counting
// the lines.
class ListParser {
public:
    // line excludes its line end. Appends the entry of a file line to out; false (nothing appended,
    // Error() says why) when the line breaks a rule.
    bool ParseLine(std::string_view line, std::vector<ListEntry>& out);
    const std::string& CurrentDir() const { return currentDir_; }
    const ListError& Error() const { return error_; }

private:
    std::string currentDir_;
    std::size_t lineNumber_ = 0;
    ListError error_;
};

// Splits text at "\n" (a "\r" before it belongs to the line end) and parses every line. On the
// first line that breaks a rule it stops and returns that error, leaving out as it was: a list with
// an error is refused whole.
ListError ParseListText(std::string_view text, std::vector<ListEntry>& out);

// The "version.dat" body as a release identifier: up to the first NUL, at most 259 bytes, every
// "\r\n" pair removed, and blanks, tabs and line ends around it trimmed.
std::string VersionFromBody(std::string_view body);

}  // namespace orvex
