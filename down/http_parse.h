// The engine's reading of HTTP answers: the status at offset 9 of a piece that holds "HTTP/", header
// values found by exact, case-sensitive name ("Location: ", "Content-Length: "), whether a 2xx
// answer carries the range asked for, and the header lines of libcurl's answers. Pure functions of
// their text, so any bytes a server sends may reach them.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

// The longest Content-Length or Content-Range value read.
inline constexpr std::size_t kMaxLengthText = 63;

// The part of a response piece that holds the header: up to its blank line when that is inside.
std::string_view HeaderPart(std::string_view piece);
bool HasHttp(std::string_view piece);
// The three characters at offset 9 of the piece, read as a decimal number; 0 when they are not.
int StatusOf(std::string_view piece);
bool Is2xx(int status);
// The text after `name` up to the next "\r\n" (or the end of the piece), at most `limit` characters.
bool HeaderValue(std::string_view piece, std::string_view name, std::size_t limit, std::string& value);
bool ContentLength(std::string_view header, std::int64_t& length);
// "Content-Range: bytes A-B/T" (name in any case): the first and last byte the body carries.
bool ContentRange(std::string_view header, std::int64_t& first, std::int64_t& last);
// Whether a 2xx answer's body is the bytes [start, start + count) asked for: 206 whose range starts
// at start and ends inside it, or 200 for a range from 0 whose Content-Length is at least count.
bool CarriesRange(int status, std::string_view header, std::int64_t start, std::int64_t count);

// What the header lines of one answer received through libcurl said.
struct AnswerHead {
    long status = 0;
    std::string validator;         // a strong ETag, else Last-Modified; empty: none
    std::int64_t rangeStart = -1;  // first byte of a Content-Range
};
// Takes one header line (line end included or not). A status line starts a new answer.
void NoteHeaderLine(std::string_view line, AnswerHead& head);

}  // namespace orvex
