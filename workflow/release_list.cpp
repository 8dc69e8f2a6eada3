#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "down/include/nn_down.h"
#include "down/include/nn_follow.h"
#include "down/include/nn_net.h"
#include "platform/fd_io.h"
#include "platform/text.h"
#include "workflow/archive_index.h"
#include "workflow/download_list.h"
#include "workflow/first_host_watch.h"
#include "workflow/orvex_dlg.h"
#include "workflow/progress_display.h"

namespace orvex {

namespace {

// The first host's budget for "version.dat": a host that accepts and then says nothing must not
// keep the second host waiting (the length query asks up to five times, each bounded by its answer
// limit). The second host, the last one, keeps the client's full budget.
constexpr int kFirstHostFetchSeconds = 4;
constexpr int kListEngineId = 10;
constexpr int kFirstHostAnswerSeconds = 2;
constexpr int kFirstHostConnectAttempts = 2;

// "version.dat" from one plain-HTTP base URL; empty when the fetch fails.
std::string FetchVersion(const std::string& baseUrl, bool firstHost) {
    std::array<char, 260> buffer{};
    std::size_t length = 0;
    const std::string url = baseUrl + kVersionFile;
    const int fetched =
        firstHost ? HttpFetch(url.c_str(), buffer.data(), buffer.size() - 1, &length, kFirstHostFetchSeconds,
                              kFirstHostAnswerSeconds, kFirstHostConnectAttempts)
                  : HttpFetch(url.c_str(), buffer.data(), buffer.size() - 1, &length);
    if (fetched != 1) {
        return {};
    }
    return VersionFromBody(std::string_view(buffer.data(), std::min(length, buffer.size() - 1)));
}

}  // namespace

std::string OrvexDlg::Version() const {
    std::shared_lock guard(m_listLock);
    return m_version;
}

std::vector<ListEntry> OrvexDlg::ListEntries() const {
    std::shared_lock guard(m_listLock);
    return m_listEntries;
}

std::vector<std::string> OrvexDlg::ArchiveUrls() const {
    std::shared_lock guard(m_listLock);
    return m_archiveUrls;
}

std::vector<std::string> OrvexDlg::PackageUrls() const {
    std::shared_lock guard(m_listLock);
    return m_packageUrls;
}

std::vector<std::string> OrvexDlg::AltPackageUrls() const {
    std::shared_lock guard(m_listLock);
    return m_altPackageUrls;
}

void OrvexDlg::RecordError(std::string_view code) {
    m_lastError.store(std::atoi(std::string(code).c_str()));
    RecordStep(kEventError, code);
}

bool OrvexDlg::PrepareList() {
    {
        std::unique_lock guard(m_listLock);
        m_listError = {};  // a list refused in an earlier preparation says nothing about this one
    }
    if (Version().empty()) {
        std::string version = FetchVersion(m_config.m_domainUrlHttp, true);
        if (Halted()) {
            return false;  // paused meanwhile: Continue asks again
        }
        if (version.empty()) {
            RecordError("11");
            version = FetchVersion(m_config.m_sourceIpHttp, false);
        }
        if (Halted()) {
            return false;
        }
        if (version.empty()) {
            RecordError("12");
            RecordError("24");
            return false;
        }
        std::unique_lock guard(m_listLock);
        m_version = version;
    }
    {
        std::shared_lock guard(m_listLock);
        if (m_listEntries.size() >= kMinListEntries) {
            return true;
        }
    }
    const std::string version = Version();
    const std::string folder = m_downloadDir.Get();
    for (const std::string* base : {&m_config.m_domainUrl, &m_config.m_sourceIp}) {
        if (Halted()) {
            return false;
        }
        const std::string urlList = *base + version + "/" + kListFile + "\r\n";
        if (FetchList(urlList, folder, IsFirstOfTwoHosts(*base))) {
            return true;
        }
        if (Halted()) {
            return false;  // a fetch stopped by a pause: the worker ends, Continue fetches again
        }
    }
    RecordError("25");
    return false;
}

bool OrvexDlg::FetchList(const std::string& urlList, const std::string& folder, bool watchFirstHost) {
    if (urlList.empty() || folder.empty()) {
        return false;
    }
    const std::string narrowList = WideToAnsi(urlList);
    const std::string narrowFolder = WideToAnsi(folder);
    // A list left by an earlier run may belong to another release, and the engine keeps a final
    // file whose length happens to match: always fetch the list afresh.
    const std::string listPath = (narrowFolder.back() == '/' ? narrowFolder : narrowFolder + "/") + kListFile;
    ::unlink(listPath.c_str());
    ::unlink(TemporaryPathFor(listPath).c_str());
    int rc = 0;
    if (watchFirstHost) {
        // A silent first host gives way to the second within the watch's window.
        FirstHostWatch watch({listPath}, kListEngineId);
        rc = NN_Down_nn(narrowList.c_str(), narrowFolder.c_str(), nullptr, kListEngineId, 500);
    } else {
        rc = NN_Down_nn(narrowList.c_str(), narrowFolder.c_str(), nullptr, kListEngineId, 500);
    }
    if (rc != 1) {
        return false;
    }
    if (const ListError error = ParseList(folder); !error.Ok()) {
        const std::string url = narrowList.substr(0, narrowList.find_first_of("\r\n"));
        std::fprintf(stderr, "the release list %s is refused: %s\n", url.c_str(),
                     DescribeListError(error).c_str());
        std::unique_lock guard(m_listLock);
        if (m_listError.Ok()) {
            m_listError = error;
        }
        return false;
    }
    {
        std::shared_lock guard(m_listLock);
        if (m_listEntries.size() < kMinListEntries) {
            return false;
        }
    }
    ClassifyEntries();
    return true;
}

ListError OrvexDlg::ParseList(const std::string& folder) {
    if (folder.empty()) {
        return {};
    }
    std::string path = folder;
    if (path.back() != '/') {
        path += '/';
    }
    path += kListFile;
    // Opened for reading, created empty when missing; a link planted in its place is refused, never
    // followed.
    const int fd = OpenOwnFile(path, O_RDONLY, true);
    if (fd < 0) {
        return {};
    }
    std::string text;
    std::array<char, 65536> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);

    std::vector<ListEntry> parsed;
    const ListError error = ParseListText(text, parsed);
    std::unique_lock guard(m_listLock);
    m_listEntries.insert(m_listEntries.end(), std::make_move_iterator(parsed.begin()),
                         std::make_move_iterator(parsed.end()));
    return error;
}

void OrvexDlg::ClassifyEntries() {
    constexpr double kMiB = 1.0 / 1048576.0;
    std::unique_lock guard(m_listLock);
    double archiveMb = m_archiveMb.load();
    double packagesMb = m_packagesMb.load();
    for (const ListEntry& entry : m_listEntries) {
        std::string path = std::to_string(entry.folder) + "/" + entry.name;
        const double size = static_cast<double>(entry.size);
        if (entry.name == kArchiveIndexListName) {
            continue;  // vouches for the archive's index; a heal reads the index from the archive
        }
        if (entry.name == kArchiveName) {
            archiveMb = size * kMiB;
            m_archiveUrls.push_back(std::move(path));
        } else if (entry.name == kAltDataName || entry.name == kAltGlimName) {
            packagesMb += size * kMiB;
            m_altPackageUrls.push_back(std::move(path));
        } else {
            packagesMb += size * kMiB;
            m_packageUrls.push_back(std::move(path));
        }
    }
    m_archiveMb.store(archiveMb);
    m_packagesMb.store(packagesMb);
    m_totalMb.store(packagesMb + archiveMb);
}

std::uint32_t OrvexDlg::ExpectedHash(const std::string& name) const {
    const std::string narrow = WideToAnsi(name);
    std::shared_lock guard(m_listLock);
    for (const ListEntry& entry : m_listEntries) {
        if (entry.name == narrow) {
            return entry.hash;
        }
    }
    return 0;
}

std::int64_t OrvexDlg::ExpectedSize(const std::string& name) const {
    const std::string narrow = WideToAnsi(name);
    std::shared_lock guard(m_listLock);
    for (const ListEntry& entry : m_listEntries) {
        if (entry.name == narrow) {
            return entry.size;
        }
    }
    return 0;
}

std::string OrvexDlg::ListFailureText() const {
    std::shared_lock guard(m_listLock);
    return m_listError.Ok() ? ListUnavailableText() : ListErrorText(m_listError);
}

}  // namespace orvex
