// The places a user can install to, standing in for drive roots: the home folder (for the
// filesystem that holds it) and the mount point of every other local disk filesystem the user can
// write to. Roots end with '/'; an install path from the configuration is relative to a root.
#pragma once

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

// The root of the fixed place with the most free whole gigabytes (at least 1), the first of equals;
// empty when none qualifies.
std::string LargestFixedDrive(const std::vector<Place>& places);
std::string LargestFixedDrive();

// Free bytes of the filesystem holding path's nearest existing folder, or nothing on failure.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::string& path)>;
std::optional<std::uint64_t> StatvfsFreeBytes(const std::string& path);

// Whole free gigabytes for the install path; 0 when the filesystem cannot be queried twice.
// The query is the system's unless a test replaced it.
std::uint64_t FreeGigabytes(const std::string& path);
void SetFreeSpaceQuery(FreeSpaceQuery query);  // empty function restores the system's

}  // namespace orvex
