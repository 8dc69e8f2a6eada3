/*
 * Finds the writable, disk-backed places where a user could install, and measures their free
 * space. SystemPlacesFrom reads a mount table and puts home first. It drops pseudo, system and
 * unsafe mounts and keeps one place per device. LargestFixedDrive then picks the fixed place with
 * the most whole gigabytes. Size lookups walk a path up to its nearest existing folder, and
 * FreeBytes and FreeGigabytes use the query from SetFreeSpaceQuery instead of statvfs when one is
 * set.
 */
#include "platform/drives.h"

#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace orvex {
namespace {

constexpr const char* kDiskTypes[] = {"ext2", "ext3",  "ext4", "xfs",   "btrfs",   "f2fs", "jfs",
                                      "vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "zfs",  "reiserfs"};

bool IsDiskType(const char* type) {
    for (const char* t : kDiskTypes) {
        if (std::strcmp(t, type) == 0)
            return true;
    }
    return false;
}

bool IsSystemMount(const std::string& dir) {
    for (const char* prefix : {"/proc", "/sys", "/dev", "/run", "/boot", "/snap", "/efi"}) {
        std::size_t n = std::strlen(prefix);
        // A prefix counts only as a whole path component: "/dev" and "/dev/shm" match, but
        // "/devices" does not.
        if (dir.compare(0, n, prefix) == 0 && (dir.size() == n || dir[n] == '/'))
            return true;
    }
    return false;
}

bool IsRemovableMount(const std::string& dir) {
    return dir.rfind("/media/", 0) == 0 || dir.rfind("/run/media/", 0) == 0 ||
           dir.rfind("/mnt/cdrom", 0) == 0;
}

std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

std::mutex& QueryLock() {
    static std::mutex lock;
    return lock;
}

FreeSpaceQuery& Query() {
    static FreeSpaceQuery query;
    return query;
}

std::uint64_t WholeGigabytesViaMegabytes(std::uint64_t bytes) {
    // Megabytes as an unsigned 32-bit figure, then gigabytes truncated, as the drive scan counts.
    auto mb = static_cast<std::uint32_t>(bytes >> 20);
    // 5 GiB plus 700 MiB is 5820 megabytes, which gives 5.68 and truncates to 5.
    return static_cast<std::uint64_t>(static_cast<double>(mb) / 1024.0);
}

}  // namespace

std::optional<std::uint64_t> StatvfsFreeBytes(const std::string& path) {
    std::string p = path.empty() ? std::string(".") : path;
    // Walk up to the nearest folder that exists: the install folder is usually not made yet.
    for (;;) {
        struct statvfs vs {};
        if (::statvfs(p.c_str(), &vs) == 0) {
            // f_bavail counts only blocks free to unprivileged users, leaving out the root
            // reserve.
            return static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
        }
        if (p == "/" || p == ".") {
            return std::nullopt;
        }
        // Trailing slashes are trimmed first so the search finds the parent: "/a/b/" becomes
        // "/a/b", then "/a", then "/". A relative "x/y" ends at ".", and the walk stops after "/"
        // or ".".
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        std::size_t slash = p.find_last_of('/');
        p = slash == std::string::npos ? std::string(".")
            : slash == 0               ? std::string("/")
                                       : p.substr(0, slash);
    }
}

bool SafeDefaultRoot(const std::string& dir, const std::string& home, uid_t user) {
    if (!home.empty()) {
        const std::string h = WithSlash(home);
        // Both sides end with '/', so "/home/ann2" is not taken to be inside "/home/ann". Anything
        // under home is accepted without further checks.
        if (WithSlash(dir).compare(0, h.size(), h) == 0) {
            return true;
        }
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is refused. Otherwise the folder
    // must belong to the user or root and be writable by neither group nor others.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    return (st.st_uid == user || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<Place> SystemPlaces() {
    return SystemPlacesFrom("/proc/self/mounts", std::getenv("HOME"));
}

std::vector<Place> SystemPlacesFrom(const std::string& mountTable, const char* home) {
    std::vector<Place> places;
    std::set<dev_t> seen;
    const std::string homeDir = home != nullptr && home[0] == '/' ? home : "";
    if (!homeDir.empty()) {
        struct stat st {};
        if (::stat(home, &st) == 0) {
            // Home's device is recorded first, so a later mount on the same file system is skipped
            // and home keeps its place at the front.
            seen.insert(st.st_dev);
            places.push_back({WithSlash(home), PlaceKind::Fixed, StatvfsFreeBytes(home)});
        }
    }
    if (FILE* f = ::setmntent(mountTable.c_str(), "r")) {
        while (mntent* m = ::getmntent(f)) {
            std::string dir = m->mnt_dir;
            if (!IsDiskType(m->mnt_type) || IsSystemMount(dir) || ::access(dir.c_str(), W_OK) != 0 ||
                !SafeDefaultRoot(dir, homeDir, ::geteuid()))
                continue;
            struct stat st {};
            // insert fails for a device already seen, so bind mounts and repeated entries never
            // list one file system twice.
            if (::stat(dir.c_str(), &st) != 0 || !seen.insert(st.st_dev).second)
                continue;
            places.push_back({WithSlash(dir), IsRemovableMount(dir) ? PlaceKind::Removable : PlaceKind::Fixed,
                              StatvfsFreeBytes(dir)});
        }
        ::endmntent(f);
    }
    return places;
}

std::string LargestFixedDrive(const std::vector<Place>& places) {
    std::string best;
    std::uint64_t bestGb = 0;
    for (const Place& p : places) {
        if (p.kind != PlaceKind::Fixed || !p.freeBytes)
            continue;
        std::uint64_t gb = WholeGigabytesViaMegabytes(*p.freeBytes);
        // The test is strictly greater, so the first of equal places wins and a place under one
        // whole gigabyte is never chosen. With no candidate, the result is empty.
        if (gb > bestGb) {
            bestGb = gb;
            best = p.root;
        }
    }
    return best;
}

std::string LargestFixedDrive() {
    return LargestFixedDrive(SystemPlaces());
}

void SetFreeSpaceQuery(FreeSpaceQuery query) {
    std::lock_guard guard(QueryLock());
    Query() = std::move(query);
}

std::optional<std::uint64_t> FreeBytes(const std::string& path) {
    FreeSpaceQuery query;
    {
        std::lock_guard guard(QueryLock());
        // The query is copied and then called outside the lock, so a slow query does not block
        // SetFreeSpaceQuery.
        query = Query();
    }
    return query ? query(path) : StatvfsFreeBytes(path);
}

std::uint64_t AllocationUnit(const std::string& path) {
    constexpr std::uint64_t kUsual = 4096;
    std::string p = path.empty() ? std::string(".") : path;
    for (;;) {
        struct statvfs vs {};
        if (::statvfs(p.c_str(), &vs) == 0) {
            // A zero fragment size, or finding no folder, falls back to 4096 bytes.
            return vs.f_frsize > 0 ? static_cast<std::uint64_t>(vs.f_frsize) : kUsual;
        }
        if (p == "/" || p == ".") {
            return kUsual;
        }
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        const std::size_t slash = p.find_last_of('/');
        p = slash == std::string::npos ? std::string(".")
            : slash == 0               ? std::string("/")
                                       : p.substr(0, slash);
    }
}

std::uint64_t FreeGigabytes(const std::string& path) {
    FreeSpaceQuery query;
    {
        std::lock_guard guard(QueryLock());
        query = Query();
    }
    if (!query)
        query = StatvfsFreeBytes;
    if (auto bytes = query(path)) {
        // Truncates to whole gigabytes of 1024³ bytes, so 3.9 GiB gives 3.
        return static_cast<std::uint64_t>(static_cast<double>(*bytes) / 1024.0 / 1024.0 / 1024.0);
    }
    if (auto bytes = query(path)) {
        return WholeGigabytesViaMegabytes(*bytes);
    }
    return 0;
}

}  // namespace orvex
