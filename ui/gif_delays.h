// Frame delays of a GIF file, read from its graphic-control extensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvex::ui {

// One delay per image of the file, in hundredths of a second, in file order; an image without a
// graphic-control extension has delay 0. Nothing for bytes that are not a well-formed GIF.
std::optional<std::vector<int>> ReadGifFrameDelays(std::span<const std::uint8_t> bytes);

}  // namespace orvex::ui
