/*
 * Moves a staged extraction tree into the install folder with a depth-first walk over directory
 * descriptors. Committer enters each staged folder together with its counterpart in the install
 * folder: it renames files across, creates or enters subfolders without following links, and
 * removes each staged folder once its contents have moved. The first failure stops the walk and
 * records its errno and install path in the shared CommitResult, while work already done stays in
 * place. Resetting and discarding the staging tree remove it only when something exists at that
 * path.
 */
#include "workflow/staging_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/files.h"
#include "workflow/finishing.h"
#include "workflow/path_text.h"
#include "workflow/seven_zip_callbacks.h"

namespace orvex {
namespace {

constexpr const char* kStagingName = "staging";

// An empty text becomes "/", and a text that already ends in a slash is returned unchanged.
std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in a folder (without "." and ".."); empty on error, with errno set.
bool ListNames(int folderFd, std::vector<std::string>& names) {
    // Opens a second descriptor, because fdopendir takes ownership of the one it receives and
    // closedir would otherwise close the caller's folderFd.
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        return false;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
    if (!dir) {
        ::close(listFd);
        return false;
    }
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // to tell the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        errno = 0;
    }
    return errno == 0;
}

class Committer {
public:
    // stat follows links, so the device and inode recorded are those of the folder the download
    // path resolves to; if stat fails, the check on top-level names is skipped.
    Committer(std::string installFolder, const std::string& downloadFolder)
        : m_installFolder(WithSlash(std::move(installFolder))) {
        struct stat st {};
        if (::stat(downloadFolder.c_str(), &st) == 0) {
            m_reserved = st;
            m_haveReserved = true;
        }
    }

    bool Folder(int stagedFd, int installFd, const std::string& relative) {
        std::vector<std::string> names;
        if (!ListNames(stagedFd, names)) {
            // Every error path leaves result filled in and returns false, which unwinds every
            // enclosing Folder call without further work.
            return Fail(errno, relative);
        }
        for (const std::string& name : names) {
            const std::string path = relative + name;
            struct stat staged {};
            if (::fstatat(stagedFd, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) {
                return Fail(errno, path);
            }
            // Only top-level names are compared, since the download folder is checked only as a
            // direct child of the install folder.
            if (relative.empty() && IsDownloadFolder(installFd, name)) {
                return Fail(EPERM, path + "/");
            }
            if (S_ISDIR(staged.st_mode)) {
                if (!SubFolder(stagedFd, installFd, name, path)) {
                    return false;
                }
            } else if (S_ISREG(staged.st_mode)) {
                if (!File(stagedFd, installFd, name, path)) {
                    return false;
                }
            } else {
                // The extraction writes no links or devices; whatever else is here is not the archive's.
                ::unlinkat(stagedFd, name.c_str(), 0);
            }
        }
        return true;
    }

    CommitResult result;

private:
    // failedPath is built from the install folder even when the failing step was in the staged
    // tree, so the reported path always names the install location.
    bool Fail(int error, const std::string& relative) {
        result.ok = false;
        result.error = error;
        result.failedPath = m_installFolder + relative;
        return false;
    }

    bool IsDownloadFolder(int installFd, const std::string& name) const {
        struct stat st {};
        // The comparison uses device and inode, so a different name that reaches the same folder
        // is also caught.
        return m_haveReserved && ::fstatat(installFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               st.st_dev == m_reserved.st_dev && st.st_ino == m_reserved.st_ino;
    }

    bool SubFolder(int stagedFd, int installFd, const std::string& name, const std::string& path) {
        // With O_NOFOLLOW, a link in the install folder fails the open rather than being entered,
        // so nothing is written through it.
        constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        ExtractFd into(::openat(installFd, name.c_str(), kFolderFlags));
        if (!into.valid() && errno == ENOENT) {
            // EEXIST is tolerated because the folder may have been created between the failed open
            // and this call; the reopen below decides.
            if (::mkdirat(installFd, name.c_str(), 0777) != 0 && errno != EEXIST) {
                return Fail(errno, path + "/");
            }
            into.Reset(::openat(installFd, name.c_str(), kFolderFlags));
        }
        if (!into.valid()) {
            return Fail(errno, path + "/");  // a file or a link in the way, or no right to enter
        }
        ExtractFd from(::openat(stagedFd, name.c_str(), kFolderFlags));
        if (!from.valid()) {
            return Fail(errno, path + "/");
        }
        if (!Folder(from.get(), into.get(), path + "/")) {
            return false;
        }
        // The staged folder's descriptor is closed before the folder is removed; the removal only
        // succeeds once the folder is empty, and its failure is ignored.
        from.Reset();
        ::unlinkat(stagedFd, name.c_str(), AT_REMOVEDIR);
        return true;
    }

    bool File(int stagedFd, int installFd, const std::string& name, const std::string& path) {
        // Renaming within one file system replaces an existing file in place, so no reader ever
        // sees a partly written file.
        if (::renameat(stagedFd, name.c_str(), installFd, name.c_str()) == 0) {
            ++result.files;
            return true;
        }
        const int error = errno;
        if (error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
            // A folder where the file goes: an empty one (left by an interrupted run, or the release
            // changed a folder into a file) gives way; one with content is the user's to move.
            if (::unlinkat(installFd, name.c_str(), AT_REMOVEDIR) == 0 &&
                ::renameat(stagedFd, name.c_str(), installFd, name.c_str()) == 0) {
                ++result.files;
                return true;
            }
        }
        // The errno reported is that of the first rename, even when removing the folder or the
        // retry fails for another reason.
        return Fail(error, path);
    }

    std::string m_installFolder;
    struct stat m_reserved {};
    bool m_haveReserved = false;
};

}  // namespace

std::string StagingFolderFor(const std::string& downloadFolder) {
    // For example, "/dl" and "/dl/" both give "/dl/staging/".
    return CollapseDoubledSeparators(WithSlash(downloadFolder) + kStagingName + "/");
}

bool ResetStagingTree(const std::string& staging) {
    struct stat st {};
    // lstat tests whether anything is at that path, including a link; if nothing is, only the
    // directories are made.
    if (::lstat(staging.c_str(), &st) == 0 && !RemoveTree(staging)) {
        return false;
    }
    return MakeDirectories(staging);
}

void DiscardStagingTree(const std::string& staging) {
    struct stat st {};
    if (::lstat(staging.c_str(), &st) == 0) {
        RemoveTree(staging);
    }
}

CommitResult CommitStagingTree(const std::string& staging, const std::string& installFolder,
                               const std::string& downloadFolder) {
    Committer committer(installFolder, downloadFolder);
    // Set first, because Fail only ever clears it.
    committer.result.ok = true;
    // Only the staging root is opened with O_NOFOLLOW; the install folder may be reached through a
    // link.
    ExtractFd from(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ExtractFd into(::open(installFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from.valid() || !into.valid()) {
        committer.result.ok = false;
        committer.result.error = errno;
        committer.result.failedPath = from.valid() ? WithSlash(installFolder) : staging;
        return committer.result;
    }
    // The return value is not needed here, because Folder records every failure in
    // committer.result.
    committer.Folder(from.get(), into.get(), "");
    return committer.result;
}

}  // namespace orvex
