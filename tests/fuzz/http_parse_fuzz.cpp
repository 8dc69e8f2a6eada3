// libFuzzer target: any bytes as an HTTP answer, as the engine's own client and its libcurl header
// callback read it. Nothing may crash or read past the bytes; values stay within their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "down/http_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first 8 bytes choose the range asked for (bounded as the engine's block sizes are).
    std::uint64_t seed = 0;
    if (size >= 8) {
        std::memcpy(&seed, data, 8);
        data += 8;
        size -= 8;
    }
    const std::string_view piece(reinterpret_cast<const char*>(data), size);
    const std::string_view header = orvex::HeaderPart(piece);
    if (header.size() > piece.size()) {
        std::abort();
    }
    const int status = orvex::StatusOf(piece);
    if (status < 0 || status > 999 || (status != 0 && !orvex::HasHttp(piece))) {
        std::abort();
    }
    std::string value;
    if (orvex::HeaderValue(header, "Location: ", 2047, value) && value.size() > 2047) {
        std::abort();
    }
    std::int64_t length = 0;
    (void)orvex::ContentLength(header, length);
    std::int64_t first = 0;
    std::int64_t last = 0;
    (void)orvex::ContentRange(header, first, last);
    const auto start = static_cast<std::int64_t>(seed & 0xffffffffffu);
    const auto count = static_cast<std::int64_t>((seed >> 40) & 0xffffffu);
    (void)orvex::CarriesRange(status, header, start, count);

    orvex::AnswerHead head;
    std::size_t at = 0;
    while (at < piece.size()) {
        std::size_t end = piece.find('\n', at);
        end = end == std::string_view::npos ? piece.size() : end + 1;
        orvex::NoteHeaderLine(piece.substr(at, end - at), head);
        at = end;
    }
    // A validator is sent back as a header line: it never holds a line end.
    if (head.validator.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        std::abort();
    }
    return 0;
}
