/*
 * Supplies the download-cap menu from a fixed table, turns a cap in bytes per second into the text
 * a user reads, and keeps the chosen cap as a decimal string under the installer's key in the key
 * store.
 */
#include "workflow/rate_choice.h"

#include <charconv>
#include <cstdio>

#include "platform/keystore.h"

namespace orvex {

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;

constexpr RateChoice kChoices[] = {
    {"不限速", 0},        {"512 KB/s", 512 * kKiB}, {"1 MB/s", 1 * kMiB},
    {"2 MB/s", 2 * kMiB}, {"5 MB/s", 5 * kMiB},     {"10 MB/s", 10 * kMiB},
};

}  // namespace

std::span<const RateChoice> RateChoices() {
    return kChoices;
}

std::string RateLimitText(std::int64_t bytesPerSecond) {
    // Zero and any negative value both read as the first entry, the uncapped one.
    if (bytesPerSecond <= 0) {
        return kChoices[0].label;
    }
    // An exact fixed value takes its own label, so 1048576 reads "1 MB/s" and not "1.0 MB/s".
    for (const RateChoice& choice : kChoices) {
        if (choice.bytesPerSecond == bytesPerSecond) {
            return choice.label;
        }
    }
    char text[64];
    // Other values are worked out: 768000 is below kMiB and 768000 / 1024 = 750 gives "750 KB/s";
    // 1572864 / 1048576 = 1.5 gives "1.5 MB/s".
    if (bytesPerSecond < kMiB) {
        std::snprintf(text, sizeof text, "%.0f KB/s", static_cast<double>(bytesPerSecond) / kKiB);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB/s", static_cast<double>(bytesPerSecond) / kMiB);
    }
    return text;
}

std::optional<std::int64_t> StoredRateLimit() {
    const std::optional<std::string> text = keystore::GetString(kInstallerSettingsKey, kRateLimitValue);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::int64_t value = -1;
    const char* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, value);
    // The whole text must parse and be non-negative: "12abc" stops before the end and "-5" is
    // below zero, so both give nothing.
    if (error != std::errc() || at != end || value < 0) {
        return std::nullopt;
    }
    return value;
}

bool StoreRateLimit(std::int64_t bytesPerSecond) {
    // The installer's own key: unlike the keys other programs own, it makes it when first needed.
    if (!keystore::KeyExists(kInstallerSettingsKey) && !keystore::CreateKey(kInstallerSettingsKey)) {
        return false;
    }
    return keystore::SetString(kInstallerSettingsKey, kRateLimitValue, std::to_string(bytesPerSecond));
}

}  // namespace orvex
