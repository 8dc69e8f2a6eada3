// The installer's millisecond tick: a 32-bit count of the monotonic clock that wraps after about
// 49.7 days, so elapsed times are computed as unsigned differences, which stay right across a wrap.
#pragma once

#include <cstdint>
#include <ctime>

namespace orvex {

inline std::uint32_t GetTickCount32() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

}  // namespace orvex
