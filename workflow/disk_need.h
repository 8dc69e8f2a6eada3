// How much room an installation still needs on the install folder's disk, and how the installer
// says so. The need is counted in the filesystem's allocation units: a file of 40 bytes takes a
// whole unit, and a release of many small files takes far more room than its byte count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workflow/extract_progress.h"

namespace orvex {

// What the installation's own files (list, settings, piece records, transfer tags) may take at
// once, in allocation units; every need counts it.
inline constexpr std::uint64_t kOwnRecordsUnits = 16;

// bytes rounded up to whole units (a unit of 0 counts as 1).
std::uint64_t OnDisk(std::uint64_t bytes, std::uint64_t unit);

// What fetching the rest of a file adds to the disk: its size less what is present of it, both in
// whole units; 0 when present is not below size. A negative present counts as nothing present.
std::uint64_t StillToFetch(std::int64_t size, std::int64_t present, std::uint64_t unit);

// What unpacking the index's files adds to the disk: each file's size in whole units. The files are
// unpacked into a staging tree and replace what is in the install folder only once the tree is whole,
// so a file already in place frees nothing meanwhile. A file whose path the extraction refuses counts
// nothing.
std::uint64_t BytesToPlace(const std::vector<IndexedFile>& files, std::uint64_t unit);

// The need and the free space in one unit with one decimal: "需要 16.5 GB，可用 15.1 GB". The unit is
// the decimal gigabyte (10^9 bytes, what "GB" says) from a need of 1 GB on, the decimal megabyte below.
// The need is rounded up and the free space down, so a need above the free space never reads as equal.
std::string NeedAndFreeText(std::uint64_t need, std::uint64_t free);
// The status line of an installation stopped because the release does not fit.
std::string DiskNeedStatusText(std::uint64_t need, std::uint64_t free);
// Its message, naming the install folder.
std::string DiskNeedWarningText(const std::string& folder, std::uint64_t need, std::uint64_t free);

// The window's free-space line: the reminder to keep 15G free, and the free space of the folder's
// filesystem in decimal gigabytes with one decimal, rounded down ("0.0" when it cannot be asked).
std::string FreeSpaceLineText(std::optional<std::uint64_t> freeBytes);

// The outermost folder on the way to path that does not exist yet (path itself when only it is
// missing); "" when path exists. What mkdir -p of path would make, and all a refusal may take away.
std::string FirstMissingFolder(const std::string& path);

}  // namespace orvex
