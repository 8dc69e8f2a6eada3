#include "workflow/download_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "down/http.h"
#include "down/include/nn_down.h"
#include "platform/text.h"
#include "workflow/orvex_dlg.h"

namespace orvex {

namespace {

// isspace in the C locale.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The next bracketed field of rest: the text between its first "[" and the first "]" after it;
// rest then continues after that "]". Empty when either bracket is missing.
std::string_view NextField(std::string_view& rest) {
    const auto open = rest.find('[');
    if (open == std::string_view::npos) {
        rest = {};
        return {};
    }
    const auto close = rest.find(']', open + 1);
    if (close == std::string_view::npos) {
        rest = {};
        return {};
    }
    std::string_view field = rest.substr(open + 1, close - open - 1);
    rest.remove_prefix(close + 1);
    return field;
}

std::string_view CutField(std::string_view field) {
    return field.substr(0, std::min(field.size(), kMaxNumberField));
}

}  // namespace

std::string DirPrefix(std::string_view d, int k) {
    int seen = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (d[i] == '\\') {
            if (seen == k) {
                return std::string(d.substr(0, i));
            }
            ++seen;
        }
    }
    return std::string(d);
}

std::int32_t ParseDecimal32(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<std::int64_t>(INT32_MAX) + 1) {
            value = static_cast<std::int64_t>(INT32_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

std::uint32_t ParseHex32(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        HexValue(text[i + 2]) >= 0) {
        i += 2;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && HexValue(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<std::uint64_t>(HexValue(text[i]));
        if (value > UINT32_MAX) {
            overflow = true;
            value = UINT32_MAX;
        }
    }
    if (overflow) {
        return UINT32_MAX;
    }
    const auto result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

void ListParser::ParseLine(std::string_view line, std::vector<ListEntry>& out) {
    // The line is a C string: it ends at its first NUL.
    if (const auto nul = line.find('\0'); nul != std::string_view::npos) {
        line = line.substr(0, nul);
    }
    if (line.empty() || line.size() > kMaxListLine) {
        return;
    }
    std::size_t k = 0;
    while (k < line.size() && line[k] == ' ')
        ++k;
    const int depth = static_cast<int>(std::min<std::size_t>(k, INT_MAX));

    if (k < line.size() && line[k] == '\\') {
        std::string text(line.substr(k));
        for (char& c : text) {
            if (c == '\r' || c == '\n')
                c = ' ';
        }
        currentDir_ = DirPrefix(currentDir_, depth) + std::string(Trim(text));
        return;
    }

    const auto open = line.find('[');
    if (open == std::string_view::npos || open == 0) {
        return;
    }
    ListEntry entry;
    entry.name = std::string(Trim(line.substr(0, open)));
    entry.dir = DirPrefix(currentDir_, depth);
    std::string_view rest = line.substr(open);
    entry.tag = std::string(NextField(rest));
    entry.size = ParseDecimal32(CutField(NextField(rest)));
    entry.hash = ParseHex32(NextField(rest));
    entry.folder = ParseDecimal32(CutField(NextField(rest)));
    out.push_back(std::move(entry));
}

void ParseListText(std::string_view text, std::vector<ListEntry>& out) {
    ListParser parser;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        parser.ParseLine(line, out);
    }
}

std::string VersionFromBody(std::string_view body) {
    body = body.substr(0, std::min<std::size_t>(body.size(), 259));
    if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
        body = body.substr(0, nul);
    }
    std::string text = AnsiToWide(body.data(), body.size());
    std::string version;
    version.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        version += text[i];
    }
    return version;
}

// ---- OrvexDlg: the release list ----

namespace {

// "version.dat" from one plain-HTTP base URL; empty when the fetch fails.
std::string FetchVersion(const std::string& baseUrl) {
    std::array<char, 260> buffer{};
    std::size_t length = 0;
    const std::string url = baseUrl + kVersionFile;
    if (HttpFetch(url.c_str(), buffer.data(), buffer.size() - 1, &length) != 1) {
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
    WriteStatusRecord(kEventError, code);
    ReportEventAsync(kEventError);
}

bool OrvexDlg::PrepareList() {
    if (Version().empty()) {
        std::string version = FetchVersion(m_config.m_domainUrlHttp);
        if (version.empty()) {
            RecordError("11");
            version = FetchVersion(m_config.m_sourceIpHttp);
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
        const std::string urlList = *base + version + "/" + kListFile + "\r\n";
        if (FetchList(urlList, folder)) {
            return true;
        }
    }
    RecordError("25");
    return false;
}

bool OrvexDlg::FetchList(const std::string& urlList, const std::string& folder) {
    if (urlList.empty() || folder.empty()) {
        return false;
    }
    const std::string narrowList = WideToAnsi(urlList);
    const std::string narrowFolder = WideToAnsi(folder);
    // A list left by an earlier run may belong to another release, and the engine keeps a final
    // file whose length happens to match: always fetch the list afresh.
    const std::string listPath = (narrowFolder.back() == '/' ? narrowFolder : narrowFolder + "/") + kListFile;
    ::unlink(listPath.c_str());
    ::unlink((listPath + ".bv!").c_str());
    if (NN_Down_nn(narrowList.c_str(), narrowFolder.c_str(), nullptr, 10, 500) != 1) {
        return false;
    }
    ParseList(folder);
    {
        std::shared_lock guard(m_listLock);
        if (m_listEntries.size() < kMinListEntries) {
            return false;
        }
    }
    ClassifyEntries();
    return true;
}

void OrvexDlg::ParseList(const std::string& folder) {
    if (folder.empty()) {
        return;
    }
    std::string path = folder;
    if (path.back() != '/') {
        path += '/';
    }
    path += kListFile;
    // Opened for reading, created empty when missing, like the original's "a+" open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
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
    ParseListText(text, parsed);
    std::unique_lock guard(m_listLock);
    m_listEntries.insert(m_listEntries.end(), std::make_move_iterator(parsed.begin()),
                         std::make_move_iterator(parsed.end()));
}

void OrvexDlg::ClassifyEntries() {
    constexpr double kMiB = 1.0 / 1048576.0;
    std::unique_lock guard(m_listLock);
    double archiveMb = m_archiveMb.load();
    double packagesMb = m_packagesMb.load();
    for (const ListEntry& entry : m_listEntries) {
        std::string path = std::to_string(entry.folder) + "/" + entry.name;
        if (entry.name == kArchiveName) {
            archiveMb = entry.size * kMiB;
            m_archiveUrls.push_back(std::move(path));
        } else if (entry.name == kAltDataName || entry.name == kAltGlimName) {
            packagesMb += entry.size * kMiB;
            m_altPackageUrls.push_back(std::move(path));
        } else {
            packagesMb += entry.size * kMiB;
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

double OrvexDlg::ExpectedSize(const std::string& name) const {
    const std::string narrow = WideToAnsi(name);
    std::shared_lock guard(m_listLock);
    for (const ListEntry& entry : m_listEntries) {
        if (entry.name == narrow) {
            return entry.size;
        }
    }
    return 0;
}

}  // namespace orvex
