// The machine-wide key store that stands in for the registry: an INI file under the user's XDG
// config folder ($XDG_CONFIG_HOME/orvex/keystore.ini, else ~/.config/orvex/keystore.ini) whose
// sections are key paths such as "SOFTWARE\Brevant". As with the registry, writing a value never
// creates its key: a key must be created first, by whoever owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::keystore {

std::string StorePath();

bool KeyExists(std::string_view key);
bool CreateKey(std::string_view key);

// False when the key does not exist or the store cannot be written.
bool SetDword(std::string_view key, std::string_view name, std::uint32_t value);
bool SetString(std::string_view key, std::string_view name, std::string_view value);

std::optional<std::uint32_t> GetDword(std::string_view key, std::string_view name);
std::optional<std::string> GetString(std::string_view key, std::string_view name);

}  // namespace orvex::keystore
