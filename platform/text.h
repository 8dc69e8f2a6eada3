// Text conversions. Inside this program every text, "wide" or "ANSI", is UTF-8 in a std::string;
// the conversions keep the installer's call sites and their length rules. The one foreign encoding
// is GBK, the encoding of the embedded configuration.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

std::string AnsiToWide(const char* text, std::size_t length);
std::string WideToAnsi(std::string_view text);
std::string WideToUtf8(std::string_view text);

// GBK (code page 936) to UTF-8 through iconv; bytes that do not decode are dropped.
std::string GbkToUtf8(std::string_view gbk);
// UTF-8 to GBK; characters GBK lacks are dropped.
std::string Utf8ToGbk(std::string_view utf8);
bool IsValidUtf8(std::string_view text);

// Cuts a UTF-8 text to at most maxChars characters without splitting a character.
std::string CutToChars(std::string_view text, std::size_t maxChars);

// ASCII-only case-insensitive comparison, the rule of INI section and key names.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace orvex
