// The download cap as the user chooses it in the window: the menu's entries, how a cap reads, and
// where the choice is remembered. The engine's cap itself (SetRateLimit) is set by whoever applies
// the choice; nothing here touches a transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orvex {

struct RateChoice {
    const char* label;            // as the menu shows it
    std::int64_t bytesPerSecond;  // 0: no cap
};

// The menu's fixed entries in order: 不限速, 512 KB/s, 1, 2, 5 and 10 MB/s. K and M are 1,024 and
// 1,048,576, as the command lines' RATE ("512K", "2M") counts them.
std::span<const RateChoice> RateChoices();
// The entry after the fixed ones, which asks for a value of the user's own.
inline constexpr const char* kCustomRateLabel = "自定义…";

// How a cap reads: "不限速" for none, a fixed entry's label for its value, else "750 KB/s" below
// 1 MB/s and "1.5 MB/s" from there on.
std::string RateLimitText(std::int64_t bytesPerSecond);

// The key store's place for the choice: a key of the installer's own (made on the first write), and
// the cap in bytes per second as a decimal text.
inline constexpr const char* kInstallerSettingsKey = "SOFTWARE\\Brevant\\AldMoorDownloader";
inline constexpr const char* kRateLimitValue = "RateLimit";

// The remembered cap; nothing when none was stored or the value is not a count of bytes per second
// (0 and above).
std::optional<std::int64_t> StoredRateLimit();
// Remembers the cap; false when the store cannot be written.
bool StoreRateLimit(std::int64_t bytesPerSecond);

}  // namespace orvex
