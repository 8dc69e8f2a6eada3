#include "ui/gif_delays.h"

#include <cstring>

namespace orvex::ui {

namespace {

// Skips a chain of data sub-blocks; false when the chain runs past the end.
bool SkipSubBlocks(std::span<const std::uint8_t> b, std::size_t& at) {
    while (at < b.size()) {
        const std::size_t n = b[at++];
        if (n == 0) {
            return true;
        }
        if (b.size() - at < n) {
            return false;
        }
        at += n;
    }
    return false;
}

}  // namespace

std::optional<std::vector<int>> ReadGifFrameDelays(std::span<const std::uint8_t> b) {
    if (b.size() < 13 ||
        (std::memcmp(b.data(), "GIF89a", 6) != 0 && std::memcmp(b.data(), "GIF87a", 6) != 0)) {
        return std::nullopt;
    }
    std::size_t at = 13;
    const std::uint8_t screenFlags = b[10];
    if (screenFlags & 0x80) {
        at += 3u * (1u << ((screenFlags & 7) + 1));
    }
    std::vector<int> delays;
    int pending = 0;  // the delay of the next image, from the last graphic-control extension
    while (at < b.size()) {
        const std::uint8_t introducer = b[at++];
        if (introducer == 0x3B) {  // trailer
            return delays;
        }
        if (introducer == 0x21) {
            if (at >= b.size()) {
                return std::nullopt;
            }
            const std::uint8_t label = b[at++];
            if (label == 0xF9 && at + 5 < b.size() && b[at] == 4) {
                pending = b[at + 2] | (b[at + 3] << 8);
            }
            if (!SkipSubBlocks(b, at)) {
                return std::nullopt;
            }
            continue;
        }
        if (introducer == 0x2C) {
            if (b.size() - at < 9) {
                return std::nullopt;
            }
            const std::uint8_t flags = b[at + 8];
            at += 9;
            if (flags & 0x80) {
                at += 3u * (1u << ((flags & 7) + 1));
            }
            at += 1;  // LZW minimum code size
            if (at > b.size() || !SkipSubBlocks(b, at)) {
                return std::nullopt;
            }
            delays.push_back(pending);
            pending = 0;
            continue;
        }
        return std::nullopt;
    }
    // No trailer: keep what was complete, as decoders do.
    return delays.empty() ? std::nullopt : std::optional(delays);
}

}  // namespace orvex::ui
