#include "down/http_parse.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace orvex {

// The part of a response piece that holds the header: up to its blank line when that is inside.
std::string_view HeaderPart(std::string_view piece) {
    std::size_t end = piece.find("\r\n\r\n");
    return end == std::string_view::npos ? piece : piece.substr(0, end + 4);
}

bool HasHttp(std::string_view piece) {
    return piece.find("HTTP/") != std::string_view::npos;
}

// The three characters at offset 9 of the piece, read as a decimal number; 0 when they are not.
int StatusOf(std::string_view piece) {
    if (!HasHttp(piece) || piece.size() < 12) {
        return 0;
    }
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(piece[i]))) {
            return 0;
        }
        status = status * 10 + (piece[i] - '0');
    }
    return status;
}

bool Is2xx(int status) {
    return status >= 200 && status <= 299;
}

// The text after `name` up to the next "\r\n" (or the end of the piece), at most `limit` characters.
bool HeaderValue(std::string_view piece, std::string_view name, std::size_t limit, std::string& value) {
    std::size_t at = piece.find(name);
    if (at == std::string_view::npos) {
        return false;
    }
    std::string_view rest = piece.substr(at + name.size());
    rest = rest.substr(0, rest.find("\r\n"));
    value.assign(rest.substr(0, limit));
    return true;
}

bool ContentLength(std::string_view header, std::int64_t& length) {
    std::string text;
    if (!HeaderValue(header, "Content-Length: ", kMaxLengthText, text)) {
        return false;
    }
    length = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// "Content-Range: bytes A-B/T" (name in any case): the first and last byte the body carries.
bool ContentRange(std::string_view header, std::int64_t& first, std::int64_t& last) {
    std::string lower(header);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value;
    if (!HeaderValue(lower, "content-range:", kMaxLengthText, value)) {
        return false;
    }
    long long a = 0;
    long long b = 0;
    if (std::sscanf(value.c_str(), " bytes %lld-%lld", &a, &b) != 2) {
        return false;
    }
    first = a;
    last = b;
    return true;
}

// Whether a 2xx answer's body is the bytes [start, start + count) asked for.
bool CarriesRange(int status, std::string_view header, std::int64_t start, std::int64_t count) {
    if (count == 0) {
        return true;  // no range was asked for
    }
    if (status == 206) {
        std::int64_t first = 0;
        std::int64_t last = 0;
        return ContentRange(header, first, last) && first == start && last >= first &&
               last <= start + count - 1;
    }
    if (status == 200) {
        // A server that ignores Range sends the whole file from its first byte: right for a range
        // that starts there, whose bytes are the body's first `count`.
        std::int64_t length = 0;
        return start == 0 && ContentLength(header, length) && length >= count;
    }
    return false;
}

void NoteHeaderLine(std::string_view line, AnswerHead& head) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim one): nothing of the last one applies.
        head = AnswerHead{};
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            head.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        }
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    // A validator goes back to the server in a header line of its own: one holding a control
    // character (a stray CR inside the line) would break that line, so it is not kept.
    const bool printable = std::none_of(
        value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (name == "etag") {
        // A weak tag may not be used in If-Range; it says nothing the date does not.
        if (printable && !value.starts_with("W/")) {
            head.validator.assign(value);
        }
    } else if (name == "last-modified") {
        if (printable && head.validator.empty()) {
            head.validator.assign(value);
        }
    } else if (name == "content-range") {
        long long first = -1;
        if (std::sscanf(std::string(value).c_str(), "bytes %lld-", &first) == 1) {
            head.rangeStart = first;
        }
    }
}

}  // namespace orvex
