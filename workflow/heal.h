// Repairs an install folder from the archive's solid blocks alone: the blocks that hold damaged
// items are fetched by range into the index's sparse temporary (which then reads as the archive
// wherever it matters), the damaged items alone are unpacked from it into a staging tree while
// 7-Zip checks each one's CRC, and only a tree that unpacked whole is moved into the install folder.
// Files the release does not list are never read or touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "down/include/nn_net.h"
#include "workflow/archive_index.h"
#include "workflow/install_check.h"

namespace orvex {

struct HealRequest {
    const ItemTable* table = nullptr;
    const FolderCheck* check = nullptr;  // CheckFolder's answer for installDir
    std::vector<std::string> urls;       // the archive's URLs, the first host's first
    ArchiveIndex index;                  // FetchArchiveIndex's sparse temporary
    std::string installDir;
    std::string downloadDir;         // the installer's download folder (the staging tree goes there)
    const StopFlag* stop = nullptr;  // may be null
    // Called on the calling thread after each piece of a block has landed, with the bytes fetched
    // so far and the bytes the heal fetches in all; may be empty.
    std::function<void(std::uint64_t fetched, std::uint64_t total)> progress;
};

enum class HealFailure {
    kNone,
    kNoRanges,      // every host answered a block's range with the whole file
    kFetch,         // no host gave a block's bytes
    kWrite,         // the temporary, the staging tree or the install folder could not be written
    kData,          // a fetched block does not unpack to its items' CRCs
    kStillDamaged,  // the healed items do not match the release after all
    kStopped,
    kBadRequest,  // the table, the check or the temporary do not fit together
};

struct HealResult {
    bool ok = false;
    HealFailure failure = HealFailure::kNone;
    std::uint64_t fetchedBytes = 0;  // of the archive, for the blocks (the index not counted)
    std::size_t itemsHealed = 0;
    std::string message;  // what went wrong, or what was done
};

// Runs on the calling thread. A damaged item without data (a folder, an empty file) is made without
// fetching. On any failure the staging tree is removed and the install folder keeps what it had,
// except that a commit stopped by something in the folder's way leaves the items moved before it.
HealResult HealFolder(const HealRequest& request);

}  // namespace orvex
