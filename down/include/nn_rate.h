// The process-wide download cap as the installer's own programs set it (the window, orvex-headless,
// nn-down's option text), beside the C export NN_SetRateLimit that other programs use.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace orvex {

// Sets the cap in bytes per second for every transfer of the process; 0 lifts it, a negative value
// is ignored. Applies at once to transfers already running: every reader waiting for its share is
// woken, and the open connections' receive buffers are resized (or given back their room when the
// cap is lifted).
void SetRateLimit(std::int64_t bytesPerSecond);
// The cap in bytes per second; 0 for none.
std::int64_t RateLimit();

// A rate as curl's --limit-rate writes it: decimal digits with an optional K, M or G (either case,
// 1024-based): "500K", "2M", "1G", "12345"; "0" means no cap. False (and *bytesPerSecond untouched)
// for anything else: empty, a sign, spaces, a fraction, another suffix, a value beyond 2^63-1.
// Inline so that nn-down, which links only the library's C interface, reads RATE the same way.
inline bool ParseRate(std::string_view text, std::int64_t* bytesPerSecond) {
    if (bytesPerSecond == nullptr || text.empty()) {
        return false;
    }
    int shift = 0;
    switch (text.back()) {
        case 'k':
        case 'K':
            shift = 10;
            break;
        case 'm':
        case 'M':
            shift = 20;
            break;
        case 'g':
        case 'G':
            shift = 30;
            break;
        default:
            break;
    }
    if (shift != 0) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return false;
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        const int digit = ch - '0';
        if (value > (kMax - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    if (value > (kMax >> shift)) {
        return false;
    }
    *bytesPerSecond = value << shift;
    return true;
}

}  // namespace orvex
