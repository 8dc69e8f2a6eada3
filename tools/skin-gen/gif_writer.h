// A small GIF89a writer: indexed frames over one global palette, LZW-compressed, looping forever.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex::skin {

struct GifFrame {
    std::vector<std::uint8_t> indices;  // width * height palette indices, row by row
    int delayHundredths = 10;
};

// Index `transparent` (or -1 for none) is see-through in every frame; each frame is disposed to
// the background before the next. False when the file cannot be written.
bool WriteGif(const std::string& path, int width, int height, const std::array<std::uint32_t, 256>& palette,
              const std::vector<GifFrame>& frames, int transparent);

// The LZW code stream of one image, before it is cut into sub-blocks (8-bit minimum code size).
std::vector<std::uint8_t> LzwEncode(const std::vector<std::uint8_t>& indices);

}  // namespace orvex::skin
