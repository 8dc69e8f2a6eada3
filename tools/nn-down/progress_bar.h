// How nn-down shows a download's progress: one redrawn bar on a terminal, plain lines otherwise.
#pragma once

#include <cstdint>
#include <string>

namespace nndown {

struct Progress {
    std::int64_t done = 0;
    std::int64_t total = 0;
    double bytesPerMs = 0;
    int secondsLeft = -1;  // unknown when negative
};

// "[#########...........]  45%  12.3 MiB/s  01:02:03 left  45.1 MiB of 100.0 MiB", `width`
// characters of bar.
std::string BarLine(const Progress& p, int width);
// "45% 47290000/105000000 bytes 12.3 MiB/s 01:02:03 left"
std::string PlainLine(const Progress& p);
// 1536 -> "1.5 KiB"
std::string HumanBytes(double bytes);

}  // namespace nndown
