// orvex-headless --verify: checks an install folder against the release the hosts serve, fetching
// nothing but the release list and the archive's index, and reports what a heal would fetch.
#pragma once

#include <cstdio>
#include <string>

namespace orvex::headless {

// Exit statuses of a check besides 0 (whole) and the installer's own error codes for a list that
// could not be fetched.
inline constexpr int kVerifyDamaged = 3;
// The archive's index could not be had by itself: the hosts ignore Range, the index is not sound,
// or 7-Zip cannot read it. Nothing was checked.
inline constexpr int kVerifyNoIndex = 4;

// --heal: the damaged items could not be made whole (no host gave a block, a block does not unpack
// to its items' CRCs, the folder or the download folder could not be written). Nothing of a block
// that failed reached the install folder.
inline constexpr int kHealFailed = 5;

struct VerifyOptions {
    std::string configPath;
    std::string installDir;
    // After a check that finds damage, fetch the blocks that hold the damaged items and put them
    // right (workflow/heal.h); 0 then means whole after the heal.
    bool heal = false;
    std::FILE* out = stdout;
};

// Loads the configuration from the file, fetches the release list and the archive's index, checks
// every item of the archive in the install folder and prints one "damaged: <path>: missing|size|crc"
// line per damaged item and a summary line. 0 when every item is whole, kVerifyDamaged when some
// are not, kVerifyNoIndex (see above), 2 for a usage or configuration error, the installer's
// error code when no list could be had (25, or 24 when no host named the release). Leaves nothing
// behind in the install folder that was not there. With heal, a damaged folder is healed and checked
// again: 0 when it is whole afterwards, kHealFailed when not, kVerifyNoIndex also when the hosts do
// not serve the blocks' ranges.
int RunVerify(const VerifyOptions& options);

}  // namespace orvex::headless
