// Files compiled into the program, looked up by (number, type) the way the installer names them:
// ("INI", 172) is the configuration, ("PNG", 6038) the background, ("CRT", 6085) the trusted roots.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace orvex {

struct ResourceEntry {
    int number;
    const char* type;
    const unsigned char* data;
    std::size_t size;
};

// Called by the generated tables at start-up; a set with a higher priority hides equal entries of
// lower sets. The entries must live for the whole process.
void RegisterResourceTable(const ResourceEntry* entries, std::size_t count, int priority);
// Removes a table registered with those entries (tests use it to undo an override).
void UnregisterResourceTable(const ResourceEntry* entries);

// The bytes of a resource, or an empty span when the program holds none with that number and type.
// The bytes stay valid for the life of the process and are followed by one zero byte.
std::span<const unsigned char> FindResource(int number, std::string_view type);

inline std::string_view ResourceText(int number, std::string_view type) {
    auto bytes = FindResource(number, type);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace orvex
