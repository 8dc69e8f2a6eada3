// The archive's way into the install folder: unpacked into the staging tree, moved into place only
// once verified; the content hosts an archive came from, and the local failures that no restart
// mends.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "workflow/extract_archive.h"
#include "workflow/orvex_dlg.h"
#include "workflow/path_text.h"
#include "workflow/staging_tree.h"

namespace orvex {

namespace {

// Doubled separators are collapsed, so an installDir ending in '/' gives the same folder as one
// without it.
std::string DownloadFolderOf(const std::string& installDir) {
    return CollapseDoubledSeparators(installDir + "/" + kDownloadFolderName);
}

}  // namespace

// Unpacks into a freshly reset staging folder inside the download folder. If the reset fails,
// nothing is extracted and the staging path is reported as a local failure.
int OrvexDlg::ExtractStaged(const std::string& installDir, const std::string& archivePath,
                            ISevenZipCallback* sink, ExtractFailure* failure, FollowedArchive* follow) {
    const std::string downloadDir = DownloadFolderOf(installDir);
    const std::string staging = StagingFolderFor(downloadDir);
    if (!ResetStagingTree(staging)) {
        if (failure != nullptr) {
            *failure = {true, staging};
        }
        return kExtractFailed;
    }
    const ExtractDestination destination{installDir, downloadDir};
    const int result =
        ExtractArchive(staging.c_str(), archivePath.c_str(), sink, failure, follow, &destination);
    // rfind at position 0 is a prefix test, so only paths inside staging are rewritten. For
    // example, staging /d/dl/stage and /d/dl/stage/bin/a become installDir + "/bin/a".
    if (result == kExtractFailed && failure != nullptr && failure->local &&
        failure->path.rfind(staging, 0) == 0) {
        // The staged file stands for its place in the install folder, which is what the user knows.
        failure->path = CollapseDoubledSeparators(installDir + "/" + failure->path.substr(staging.size()));
    }
    return result;
}

CommitResult OrvexDlg::CommitStaged(const std::string& installDir) {
    const std::string downloadDir = DownloadFolderOf(installDir);
    const std::string staging = StagingFolderFor(downloadDir);
    // Only a complete commit removes the staging tree; after a failure StopForCommitFailure
    // discards it.
    const auto started = std::chrono::steady_clock::now();
    CommitResult result = CommitStagingTree(staging, installDir, downloadDir);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "commit: %zu files moved into place in %.3f s%s\n", result.files, seconds,
                 result.ok ? "" : (" then stopped at " + result.failedPath).c_str());
    if (result.ok) {
        DiscardStagingTree(staging);
    }
    return result;
}

void OrvexDlg::DiscardStaged(const std::string& installDir) {
    DiscardStagingTree(StagingFolderFor(DownloadFolderOf(installDir)));
}

void OrvexDlg::StopForCommitFailure(const std::string& installDir, const CommitResult& commit) {
    DiscardStaged(installDir);  // Continue unpacks the verified archive again
    // ENOSPC from the commit, or a drive found exhausted now, stops for disk space. Any other
    // error is shown against the path where the commit stopped.
    if (commit.error == ENOSPC || SpaceExhausted(installDir)) {
        StopForDiskSpace();
        return;
    }
    StopForExtractObstacle(installDir, commit.failedPath);
}

// Prefers the domain URL, or the source IP when secondHost is set. It switches to the other host
// only if the preferred one is refused and the other is set and unrefused. When both are refused,
// the preferred one is still returned.
std::string OrvexDlg::PickContentHost(bool secondHost) {
    const std::string& preferred = secondHost ? m_config.m_sourceIp : m_config.m_domainUrl;
    const std::string& other = secondHost ? m_config.m_domainUrl : m_config.m_sourceIp;
    std::lock_guard guard(m_refusedHostsLock);
    if (m_refusedHosts.count(preferred) != 0 && !other.empty() && m_refusedHosts.count(other) == 0) {
        return other;
    }
    return preferred;
}

// Returns whether any configured, non-empty host is still unrefused; false means every host has
// now been refused.
bool OrvexDlg::RefuseHost(const std::string& baseUrl) {
    std::lock_guard guard(m_refusedHostsLock);
    m_refusedHosts.insert(baseUrl);
    for (const std::string* host : {&m_config.m_domainUrl, &m_config.m_sourceIp}) {
        if (!host->empty() && m_refusedHosts.count(*host) == 0) {
            return true;
        }
    }
    return false;
}

void OrvexDlg::ForgetRefusedHosts() {
    std::lock_guard guard(m_refusedHostsLock);
    m_refusedHosts.clear();
}

// Returns 0 when one byte can be written and closed in the folder, or else the errno of the first
// step that failed. Once the probe exists, it is unlinked either way.
int LocalWriteError(const std::string& folder) {
    // Root writes into a folder whatever its mode says, so access() proves nothing: a real write does.
    const std::string probe = CollapseDoubledSeparators(folder + "/.write-probe");
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    const char byte = 0;
    if (::write(fd, &byte, 1) != 1) {
        error = errno;
    }
    // close can report a deferred write error, so its error counts when write succeeded.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    ::unlink(probe.c_str());
    return error;
}

// Returns true when the install was stopped: for disk space on ENOSPC, otherwise for an obstacle
// at the folder.
bool OrvexDlg::StopIfFolderUnwritable(const std::string& folder) {
    const int error = LocalWriteError(folder);
    if (error == 0) {
        return false;
    }
    if (error == ENOSPC) {
        StopForDiskSpace();
        return true;
    }
    std::string where = folder;
    // Trailing slashes are trimmed so that exactly one is appended; "/opt/x//" is shown as
    // "/opt/x/".
    while (where.size() > 1 && where.back() == '/') {
        where.pop_back();
    }
    StopForExtractObstacle(m_installDir.Get(), where + "/");
    return true;
}

}  // namespace orvex
