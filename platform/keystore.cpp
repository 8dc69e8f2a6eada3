/*
 * Reads and writes typed values in one INI file, with one section per key, and every call reopens
 * the store by its path. The setters first check that the section exists, so a value only lands in
 * a key that CreateKey made. Each value is stored as a type tag followed by its text. The getters
 * return nothing when the tag differs, so reading a string value as a dword fails.
 */
#include "platform/keystore.h"

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/ini.h"

namespace orvex::keystore {
namespace {

// Values carry their type the way registry exports do, so a string "10" and a number 10 differ.
constexpr std::string_view kDwordTag = "dword:";
constexpr std::string_view kStringTag = "sz:";

// XDG_CONFIG_HOME counts only when it is absolute; without HOME the store falls back to
// /tmp/.config.
std::string ConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "/tmp") + "/.config";
}

}  // namespace

std::string StorePath() {
    return ConfigHome() + "/orvex/keystore.ini";
}

bool KeyExists(std::string_view key) {
    return IniSectionExists(StorePath(), key);
}

bool CreateKey(std::string_view key) {
    // The folder is made before the section, so a first CreateKey on a fresh account has somewhere
    // to write the file.
    MakeDirectories(ConfigHome() + "/orvex");
    return IniEnsureSection(StorePath(), key);
}

bool SetDword(std::string_view key, std::string_view name, std::uint32_t value) {
    if (!KeyExists(key)) {
        return false;
    }
    char text[16];
    // The value is written as eight lower-case hex digits: 10 is stored as "dword:0000000a".
    std::snprintf(text, sizeof text, "%08x", value);
    return IniWrite(StorePath(), key, name, std::string(kDwordTag) + text);
}

bool SetString(std::string_view key, std::string_view name, std::string_view value) {
    if (!KeyExists(key)) {
        return false;
    }
    // Quoted so that blanks at either end survive the INI trim.
    return IniWrite(StorePath(), key, name, std::string(kStringTag) + "\"" + std::string(value) + "\"");
}

std::optional<std::uint32_t> GetDword(std::string_view key, std::string_view name) {
    auto raw = IniFind(StorePath(), key, name);
    if (!raw || raw->rfind(kDwordTag, 0) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::strtoul(raw->c_str() + kDwordTag.size(), nullptr, 16));
}

std::optional<std::string> GetString(std::string_view key, std::string_view name) {
    auto raw = IniFind(StorePath(), key, name);
    if (!raw || raw->rfind(kStringTag, 0) != 0) {
        return std::nullopt;
    }
    std::string v = raw->substr(kStringTag.size());
    // Only one outer pair of quotes is removed; an unquoted value comes back as stored.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
    }
    return v;
}

}  // namespace orvex::keystore
