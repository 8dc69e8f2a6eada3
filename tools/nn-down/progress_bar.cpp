/*
 * Turns a Progress record into text. BarLine builds the line that is redrawn on a terminal and
 * PlainLine the line for anything else; both share the Percent, Speed and TimeLeft helpers, and
 * every byte count and speed is scaled by HumanBytes.
 */
#include "tools/nn-down/progress_bar.h"

#include <algorithm>
#include <cstdio>

namespace nndown {
namespace {

// Integer division truncates, so 47290000 of 105000000 gives 45. A total of zero or less gives 0
// instead of dividing by zero.
int Percent(const Progress& p) {
    return p.total > 0 ? static_cast<int>(p.done * 100 / p.total) : 0;
}

std::string Speed(const Progress& p) {
    return HumanBytes(p.bytesPerMs * 1000.0) + "/s";
}

std::string TimeLeft(const Progress& p) {
    // A negative secondsLeft means unknown and prints dashes. Otherwise 3723 seconds prints
    // "01:02:03 left".
    if (p.secondsLeft < 0) {
        return "--:--:-- left";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d left", p.secondsLeft / 3600, p.secondsLeft % 3600 / 60,
                  p.secondsLeft % 60);
    return buf;
}

}  // namespace

std::string HumanBytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    // Stops at TiB, so larger values stay in TiB. 1536 becomes "1.5 KiB", and counts under 1024
    // print with no decimals ("512 B").
    while (bytes >= 1024.0 && u < 4) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

std::string BarLine(const Progress& p, int width) {
    const int percent = Percent(p);
    const int cells = std::max(width, 0);
    // With width 30 and 45 percent, 30 * 45 / 100 gives 13 filled cells. The clamp keeps a
    // percentage above 100 (done beyond total) inside the bar, and a negative width gives an empty
    // "[]".
    const int filled = std::clamp(cells * percent / 100, 0, cells);
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) on "[" + std::string(n, c).
    std::string bar;
    bar.reserve(static_cast<std::size_t>(cells) + 2);
    bar += '[';
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(cells - filled), '.');
    bar += ']';
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    return bar + " " + pct + "  " + Speed(p) + "  " + TimeLeft(p) + "  " +
           HumanBytes(static_cast<double>(p.done)) + " of " + HumanBytes(static_cast<double>(p.total));
}

std::string PlainLine(const Progress& p) {
    return std::to_string(Percent(p)) + "% " + std::to_string(p.done) + "/" + std::to_string(p.total) +
           " bytes " + Speed(p) + " " + TimeLeft(p);
}

}  // namespace nndown
