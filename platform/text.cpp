/*
 * The ANSI and wide conversions are plain copies of UTF-8, and only the GBK pair goes through
 * iconv via Convert. The remaining helpers scan UTF-8 bytes by their lead-byte pattern.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>

namespace orvex {
namespace {

// Returns an empty string when iconv has no converter for the pair. The output is sized up front
// to four times the input plus 16 bytes (28 for 3 bytes) and trimmed to what was written.
std::string Convert(std::string_view in, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return {};
    }
    std::string out;
    out.resize(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    while (srcLeft > 0) {
        std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        if (r != static_cast<std::size_t>(-1)) {
            break;
        }
        if (errno == EILSEQ || errno == EINVAL) {
            ++src;  // skip a byte that cannot start a character here
            --srcLeft;
            continue;
        }
        break;  // E2BIG cannot happen with 4x room; anything else ends the conversion
    }
    iconv_close(cd);
    out.resize(out.size() - dstLeft);
    return out;
}

}  // namespace

// Copies exactly length bytes, so text must hold that many; a null text gives an empty string.
std::string AnsiToWide(const char* text, std::size_t length) {
    if (text == nullptr) {
        return {};
    }
    return std::string(text, length);
}

std::string WideToAnsi(std::string_view text) {
    return std::string(text);
}

std::string WideToUtf8(std::string_view text) {
    return std::string(text);
}

std::string GbkToUtf8(std::string_view gbk) {
    return Convert(gbk, "GBK", "UTF-8");
}

std::string Utf8ToGbk(std::string_view utf8) {
    return Convert(utf8, "UTF-8", "GBK");
}

bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The sequence length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is
        // 3, 11110xxx is 4. A stray continuation byte or 11111xxx gives 0 and fails.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

std::string CutToChars(std::string_view text, std::size_t maxChars) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Only lead bytes are counted, and the cut falls on the next lead byte, so a character
        // keeps its continuation bytes: "héllo" with maxChars 2 gives "hé", three bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == maxChars) {
                break;
            }
            ++chars;
        }
        ++i;
    }
    return std::string(text.substr(0, i));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace orvex
