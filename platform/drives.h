// The places a user can install to, standing in for drive roots: the home folder (for the
// filesystem that holds it) and the mount point of every other local disk filesystem the user can
// write to and no other user can (see SafeDefaultRoot). Roots end with '/'; an install path from
// the configuration is relative to a root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvex {

enum class PlaceKind { Fixed = 3, Removable = 2, Other = 0 };

struct Place {
    std::string root;
    PlaceKind kind = PlaceKind::Fixed;
    std::optional<std::uint64_t> freeBytes;  // nothing when the query failed
};

// The system's places, home first, then mounts in /proc/self/mounts order.
std::vector<Place> SystemPlaces();
// The same from another mount table and home folder (home may be null).
std::vector<Place> SystemPlacesFrom(const std::string& mountTable, const char* home);

// Whether the folder may be the root of a default install folder: it lies inside the user's home,
// or it is a real folder (not a link) owned by the user or the administrator that neither its group
// nor others can write. A shared mount such as a world-writable /data or /var/tmp lets another user
// make the install path first and plant links in it, so it is never chosen by default; a folder
// the user types is still accepted.
bool SafeDefaultRoot(const std::string& dir, const std::string& home, uid_t user);

// The root of the fixed place with the most free whole gigabytes (at least 1), the first of equals;
// empty when none qualifies.
std::string LargestFixedDrive(const std::vector<Place>& places);
std::string LargestFixedDrive();

// Free bytes of the filesystem holding path's nearest existing folder, or nothing on failure.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::string& path)>;
std::optional<std::uint64_t> StatvfsFreeBytes(const std::string& path);

// Free bytes for the install path as the installer's space checks see them: the query's answer
// (the system's unless a test replaced it), nothing on failure.
std::optional<std::uint64_t> FreeBytes(const std::string& path);
// The allocation unit of the filesystem holding path's nearest existing folder: every file takes a
// whole number of them. 4096 when it cannot be asked.
std::uint64_t AllocationUnit(const std::string& path);

// Whole free gigabytes for the install path; 0 when the filesystem cannot be queried twice.
// The query is the system's unless a test replaced it.
std::uint64_t FreeGigabytes(const std::string& path);
void SetFreeSpaceQuery(FreeSpaceQuery query);  // empty function restores the system's

}  // namespace orvex
