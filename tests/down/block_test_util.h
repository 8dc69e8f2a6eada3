// Helpers shared by the block download tests.
#pragma once

#include <cstdint>
#include <string>

namespace orvex::test {

// Bytes that differ from position to position, so a block written at the wrong offset shows.
inline std::string PatternBytes(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

}  // namespace orvex::test
