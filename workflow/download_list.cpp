/*
 * Turns the server's file list into ListEntry records and reports a bad list in two forms: an
 * English line and a message for the user. ParseListText cuts the text at each "\n", drops the
 * "\r" before it and hands every line to one ListParser. Lines must reach it in order, because
 * lineNumber_ and the heading kept in currentDir_ carry from one line to the next. A heading line
 * (spaces, then a backslash) sets the current folder, and an entry line reads
 * "name[tag][size][hash][folder]". VersionFromBody cleans a version identifier.
 */
#include "workflow/download_list.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "platform/text.h"

namespace orvex {

namespace {

// isspace in the C locale.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Gives -1 for any character that is not a hex digit, and the hex loops stop on that.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The next bracketed field of rest: the text between its first "[" and the first "]" after it;
// rest then continues after that "]". Empty when either bracket is missing.
std::string_view NextField(std::string_view& rest) {
    // Example: with rest "[a][12]x" it returns "a", and rest becomes "[12]x".
    const auto open = rest.find('[');
    if (open == std::string_view::npos) {
        rest = {};
        return {};
    }
    const auto close = rest.find(']', open + 1);
    if (close == std::string_view::npos) {
        rest = {};
        return {};
    }
    std::string_view field = rest.substr(open + 1, close - open - 1);
    rest.remove_prefix(close + 1);
    return field;
}

// Only the first kMaxNumberField bytes of a number field are parsed, so an overlong field is
// judged on its head alone.
std::string_view CutField(std::string_view field) {
    return field.substr(0, std::min(field.size(), kMaxNumberField));
}

// A piece of a list line made fit to show: at most maxChars characters, control characters and
// bytes of a text that is not UTF-8 as "?", and "..." where it was cut.
std::string Shown(std::string_view text, std::size_t maxChars) {
    // Four bytes per character at most, even for bytes that are no UTF-8 at all.
    std::string shown = CutToChars(text.substr(0, std::min(text.size(), maxChars * 4)), maxChars);
    const bool cut = shown.size() < text.size();
    // Validity is checked on the cut piece as a whole: if it is not UTF-8, every byte from 0x80 up
    // becomes "?", not just the bad ones.
    const bool utf8 = IsValidUtf8(shown);
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || (!utf8 && byte >= 0x80)) {
            c = '?';
        }
    }
    return cut ? shown + "..." : shown;
}

}  // namespace

// Keeps d up to, not including, its (k+1)th backslash. Example: with d "\a\b\c" and k 1, it
// returns "\a"; with k 0 it returns "". When d has k backslashes or fewer, it comes back whole.
std::string DirPrefix(std::string_view d, int k) {
    int seen = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (d[i] == '\\') {
            if (seen == k) {
                return std::string(d.substr(0, i));
            }
            ++seen;
        }
    }
    return std::string(d);
}

// A field that is blank after trimming is not a fault and gives a default-built SizeField. A
// leading "-" faults before any digit is looked at.
SizeField ParseSizeField(std::string_view field) {
    field = Trim(field);
    if (field.empty()) {
        return {};
    }
    if (field.front() == '-') {
        return {0, ListFault::kSizeNegative};
    }
    if (field.front() == '+') {
        field.remove_prefix(1);
    }
    if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) {
        return {0, ListFault::kSizeNotNumber};
    }
    std::int64_t value = 0;
    for (const char c : field) {
        const int digit = c - '0';
        // Checks the next digit before adding it. Example: with value 922337203685477580, a digit
        // 7 passes and gives exactly INT64_MAX, while an 8 is refused as too large.
        if (value > (INT64_MAX - digit) / 10) {
            return {0, ListFault::kSizeTooLarge};
        }
        value = value * 10 + digit;
    }
    return {value, ListFault::kNone};
}

// Builds the English description for logs; ListErrorText below builds the user's message from the
// same fields.
std::string DescribeListError(const ListError& error) {
    if (error.Ok()) {
        return {};
    }
    const std::string field = "\"" + error.field + "\"";
    std::string reason;
    switch (error.fault) {
        case ListFault::kSizeNegative:
            reason = "the size field " + field + " is negative";
            break;
        case ListFault::kSizeNotNumber:
            reason = "the size field " + field + " is not a decimal byte count";
            break;
        case ListFault::kSizeTooLarge:
            reason = "the size field " + field + " is larger than 9223372036854775807 bytes";
            break;
        case ListFault::kNone:
            break;
    }
    return "line " + std::to_string(error.line) + ": " + reason + ": " + error.text;
}

std::string ListErrorText(const ListError& error) {
    if (error.Ok()) {
        return {};
    }
    const std::string field = "\"" + error.field + "\"";
    std::string reason;
    switch (error.fault) {
        case ListFault::kSizeNegative:
            reason = "文件大小 " + field + " 为负数";
            break;
        case ListFault::kSizeNotNumber:
            reason = "文件大小 " + field + " 不是字节数";
            break;
        case ListFault::kSizeTooLarge:
            reason = "文件大小 " + field + " 超过 9223372036854775807 字节";
            break;
        case ListFault::kNone:
            break;
    }
    return "下载服务器上的文件列表有误, 第 " + std::to_string(error.line) + " 行: " + reason + "\r\n" +
           error.text + "\r\n请稍后重试.";
}

// Reads like atoi: leading blanks, one sign, then digits up to the first non-digit, and text with
// no digits gives 0. The running value is held at INT32_MAX + 1, so "-2147483648" gives INT32_MIN
// and longer digit runs clamp instead of overflowing.
std::int32_t ParseDecimal32(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<std::int64_t>(INT32_MAX) + 1) {
            value = static_cast<std::int64_t>(INT32_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// The "0x" prefix is skipped only when a hex digit follows it. A minus wraps modulo 2^32, so "-1"
// gives 0xFFFFFFFF, but an overflow gives UINT32_MAX whatever the sign.
std::uint32_t ParseHex32(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        HexValue(text[i + 2]) >= 0) {
        i += 2;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && HexValue(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<std::uint64_t>(HexValue(text[i]));
        if (value > UINT32_MAX) {
            overflow = true;
            value = UINT32_MAX;
        }
    }
    if (overflow) {
        return UINT32_MAX;
    }
    const auto result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

bool ListParser::ParseLine(std::string_view line, std::vector<ListEntry>& out) {
    // Counted before any line is skipped, so error line numbers start at 1 and match the line's
    // place in the text.
    ++lineNumber_;
    // The line is a C string: it ends at its first NUL.
    if (const auto nul = line.find('\0'); nul != std::string_view::npos) {
        line = line.substr(0, nul);
    }
    // Empty and overlong lines are skipped without an error.
    if (line.empty() || line.size() > kMaxListLine) {
        return true;
    }
    // The number of leading spaces is the line's depth in the folder headings.
    std::size_t k = 0;
    while (k < line.size() && line[k] == ' ')
        ++k;
    const int depth = static_cast<int>(std::min<std::size_t>(k, INT_MAX));

    // A heading keeps the first depth levels of the current folder and adds itself. Example: under
    // "\a\b", the line " \c" has depth 1 and makes "\a\c".
    if (k < line.size() && line[k] == '\\') {
        std::string text(line.substr(k));
        for (char& c : text) {
            if (c == '\r' || c == '\n')
                c = ' ';
        }
        currentDir_ = DirPrefix(currentDir_, depth) + std::string(Trim(text));
        return true;
    }

    const auto open = line.find('[');
    // A line with no "[" or with no name before it is ignored.
    if (open == std::string_view::npos || open == 0) {
        return true;
    }
    ListEntry entry;
    entry.name = std::string(Trim(line.substr(0, open)));
    // The entry takes the folder cut at its own depth, so an entry with less indentation than the
    // last heading belongs to an outer folder.
    entry.dir = DirPrefix(currentDir_, depth);
    std::string_view rest = line.substr(open);
    entry.tag = std::string(NextField(rest));
    const std::string_view sizeText = CutField(NextField(rest));
    const SizeField size = ParseSizeField(sizeText);
    if (size.fault != ListFault::kNone) {
        // A size the installer cannot hold would be checked against every download and fail each
        // time; the list says something its publisher did not mean.
        error_ = {lineNumber_, size.fault, Shown(Trim(sizeText), kListErrorFieldChars),
                  Shown(line, kListErrorShownChars)};
        return false;
    }
    entry.size = size.value;
    // The hash and folder fields never fault: a missing or malformed one parses to 0 or stops at
    // its first bad character.
    entry.hash = ParseHex32(NextField(rest));
    entry.folder = ParseDecimal32(CutField(NextField(rest)));
    out.push_back(std::move(entry));
    return true;
}

ListError ParseListText(std::string_view text, std::vector<ListEntry>& out) {
    ListParser parser;
    // Entries are gathered apart from out and appended only once every line has passed, so a
    // refused list leaves out as it was.
    std::vector<ListEntry> parsed;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!parser.ParseLine(line, parsed)) {
            return parser.Error();
        }
    }
    out.insert(out.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
    return {};
}

// Reads at most 259 bytes, up to the first NUL, and converts them with AnsiToWide.
std::string VersionFromBody(std::string_view body) {
    body = body.substr(0, std::min<std::size_t>(body.size(), 259));
    if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
        body = body.substr(0, nul);
    }
    std::string text = AnsiToWide(body.data(), body.size());
    std::string version;
    version.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both characters of a "\r\n" pair are dropped, while a lone "\r" or "\n" stays until the
        // trim below. Example: "a\r\nb" becomes "ab".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        version += text[i];
    }
    // A line feed or blank an editor left around the identifier would name a folder no host has.
    const std::size_t first = version.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return version.substr(first, version.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace orvex
