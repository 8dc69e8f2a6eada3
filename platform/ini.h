// INI files with the semantics of the Windows private-profile calls, which the installer's
// configuration, status file, Internet shortcuts and key store all rely on:
//  - section and key names compare case-insensitively (ASCII);
//  - the first section of a name and the first key of a name in it are the ones read and written;
//  - a value is trimmed of blanks, and one pair of matching surrounding quotes is removed;
//  - a write updates the key's line in place, adds a missing key at the end of its section and a
//    missing section at the end of the file, and keeps the file's line endings (CR LF for a new file);
//  - a UTF-8 byte-order mark is skipped; a file that is not UTF-8 is read as GBK;
//  - every call takes one process-wide lock, so readers never see half a write.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// The value of [section] key, or def when the file, the section or the key is missing. The result
// is cut to bufferChars - 1 characters, like a read into a buffer of bufferChars (0: no cut).
std::string IniRead(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view def, std::size_t bufferChars = 0);

// The value, or nothing when the key is absent (a present key with an empty value gives "").
std::optional<std::string> IniFind(const std::string& path, std::string_view section, std::string_view key);

// Whether a link at the file's path is followed. The program's own files in a folder that others
// may reach are read and written with Refuse: a link there is never followed, and the call fails.
enum class IniLinks { Follow, Refuse };

// Writes [section] key=value, creating the file, section or key as needed. False when the file
// cannot be read or written.
bool IniWrite(const std::string& path, std::string_view section, std::string_view key, std::string_view value,
              IniLinks links = IniLinks::Follow);

bool IniSectionExists(const std::string& path, std::string_view section);
// Adds an empty [section] at the end when there is none. False when the file cannot be written.
bool IniEnsureSection(const std::string& path, std::string_view section);

// The same rules over text in memory, for callers that already hold the file's bytes.
std::optional<std::string> IniFindInText(std::string_view text, std::string_view section,
                                         std::string_view key);
std::string IniWriteInText(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value);

}  // namespace orvex
