// Checks an install folder against the release's archive without the archive: the item table read
// from the archive's index (archive_index.h), then every listed item of the folder compared by
// size and CRC-32. What it finds names the solid blocks, and their byte ranges in the archive, that
// a heal has to fetch.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "workflow/archive_index.h"

namespace orvex {

struct IndexItem {
    std::string path;  // UTF-8, as the archive names it ('/' between folders)
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;  // absent for folders and empty files
    bool isFolder = false;
    std::optional<std::uint32_t> block;  // the solid block (7z folder) that holds its data
    std::uint32_t number = 0;            // 7-Zip's own number for it, as extraction asks for items
};

struct ItemTable {
    std::vector<IndexItem> items;
    // Each block's packed bytes in the archive, by block number.
    std::vector<ByteRange> blocks;
    // How the ranges were found: "offset" when the handler gave each block's position, "packed
    // sizes" when they were added up from each block's packed size.
    std::string blockRangesFrom;
    // Reads 7-Zip made outside the fetched ranges while it opened the index (none is expected; a
    // read there would see zeros of the sparse temporary).
    std::vector<ByteRange> readsOutsideIndex;
};

// Opens the fetched index with 7-Zip's library and lists its items; false with *error set when the
// library is missing or the index cannot be opened (a packed header whose bytes do not unpack to
// their CRC among the causes).
bool ReadItemTable(const ArchiveIndex& index, ItemTable* table, std::string* error);

enum class DamageKind { kMissing, kSize, kCrc };

// "missing", "size", "crc".
const char* DamageKindName(DamageKind kind);

struct DamagedItem {
    std::string path;
    DamageKind kind = DamageKind::kMissing;
    std::optional<std::uint32_t> block;
};

struct FolderCheck {
    std::vector<DamagedItem> damaged;   // by path
    std::vector<std::uint32_t> blocks;  // the blocks that hold damaged items, ascending
    std::vector<ByteRange> ranges;      // their packed bytes, adjacent ones joined
    std::uint64_t healBytes = 0;        // the ranges' total
    std::uint64_t checkedBytes = 0;
    std::uint64_t totalBytes = 0;  // the listed items' sizes
    bool stopped = false;
    bool Whole() const { return damaged.empty() && !stopped; }
};

// Called with (bytes checked, total) as the check goes; from the check's threads, one call at a
// time.
using CheckProgress = std::function<void(std::uint64_t checked, std::uint64_t total)>;

struct CheckOptions {
    CheckProgress progress;
    const std::atomic<std::int32_t>* stop = nullptr;  // any value but 0 stops the check
    unsigned threads = 0;                             // 0: one per core
};

// Compares every item of the table with folder (the install folder): a file that is missing (or
// that is a link, a folder or anything but a regular file), whose size differs, or whose CRC-32
// differs is damaged; so is a listed folder that is not one. Files the table does not list are
// neither read nor reported. Reads with a large buffer, one thread per core (or options.threads),
// each lowered to the background priority of platform/thread_priority.h; the caller's stays.
FolderCheck CheckFolder(const std::string& folder, const ItemTable& table, const CheckOptions& options = {});

}  // namespace orvex
