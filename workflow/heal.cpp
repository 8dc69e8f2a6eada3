#include "workflow/heal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "down/include/nn_range.h"
#include "platform/fd_io.h"
#include "platform/files.h"
#include "workflow/extract_archive.h"
#include "workflow/staging_tree.h"

namespace orvex {
namespace {

// A block can be as large as the whole archive: it is fetched in pieces of this size, so memory
// stays bounded and a host that fails mid-block costs one piece, not the block.
constexpr std::uint64_t kPieceBytes = 4ull * 1024 * 1024;

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Removes the staging tree however the heal ends: a tree left behind would be taken for one that
// an extraction wrote.
struct StagingGuard {
    std::string staging;
    ~StagingGuard() { DiscardStagingTree(staging); }
};

HealResult Fail(HealResult result, HealFailure failure, std::string message) {
    result.ok = false;
    result.failure = failure;
    result.message = std::move(message);
    return result;
}

std::string Range(std::uint64_t begin, std::uint64_t end) {
    return "bytes " + std::to_string(begin) + "-" + std::to_string(end - 1);
}

// The archive's hosts in their order of preference; the host that served last is asked first, and
// one that ignored Range once is not asked again (it would send the whole archive each time).
class BlockSource {
public:
    BlockSource(const std::vector<std::string>& urls, const StopFlag* stop) {
        for (const std::string& url : urls)
            m_hosts.push_back({url, nullptr, false});
        m_stop = stop;
    }

    RangeAnswer Fetch(std::uint64_t begin, std::uint64_t end) {
        RangeAnswer last;
        last.message = "no URL for the archive";
        bool anyAnswered = false;
        for (std::size_t tried = 0; tried < m_hosts.size(); ++tried) {
            const std::size_t at = (m_current + tried) % m_hosts.size();
            Host& host = m_hosts[at];
            if (host.ignoresRange)
                continue;
            if (!host.fetcher)
                host.fetcher = std::make_unique<RangeFetcher>(host.url, m_stop);
            RangeAnswer answer = host.fetcher->Fetch(begin, end);
            if (answer.result == RangeResult::kOk || answer.result == RangeResult::kStopped) {
                m_current = at;
                return answer;
            }
            if (answer.result == RangeResult::kIgnoresRange) {
                host.ignoresRange = true;
                host.fetcher.reset();
            } else {
                anyAnswered = true;
            }
            last = std::move(answer);
        }
        // Only when no host is left that serves ranges is the failure theirs to ignore Range.
        last.result = anyAnswered || !AllIgnoreRange() ? RangeResult::kFailed : RangeResult::kIgnoresRange;
        return last;
    }

private:
    struct Host {
        std::string url;
        std::unique_ptr<RangeFetcher> fetcher;
        bool ignoresRange = false;
    };
    bool AllIgnoreRange() const {
        return !m_hosts.empty() && std::all_of(m_hosts.begin(), m_hosts.end(),
                                               [](const Host& host) { return host.ignoresRange; });
    }

    std::vector<Host> m_hosts;
    std::size_t m_current = 0;
    const StopFlag* m_stop = nullptr;
};

}  // namespace

HealResult HealFolder(const HealRequest& request) {
    HealResult result;
    if (request.table == nullptr || request.check == nullptr || request.index.path.empty() ||
        request.index.archiveSize == 0 || request.installDir.empty() || request.downloadDir.empty()) {
        return Fail(result, HealFailure::kBadRequest, "nothing to heal from: no index or no check");
    }
    const ItemTable& table = *request.table;
    const FolderCheck& check = *request.check;
    const std::uint64_t archiveSize = request.index.archiveSize;

    std::map<std::string, const IndexItem*> byPath;
    for (const IndexItem& item : table.items)
        byPath.emplace(item.path, &item);
    std::vector<std::uint32_t> numbers;
    std::vector<std::string> folders;
    ItemTable healed;
    healed.blocks = table.blocks;
    for (const DamagedItem& damaged : check.damaged) {
        const auto found = byPath.find(damaged.path);
        if (found == byPath.end())
            return Fail(result, HealFailure::kBadRequest, damaged.path + " is not in the archive's index");
        const IndexItem& item = *found->second;
        healed.items.push_back(item);
        // A folder is made in place: the commit moves files, and a staged folder with nothing in it
        // would not reach the install folder.
        if (item.isFolder)
            folders.push_back(item.path);
        else
            numbers.push_back(item.number);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (const ByteRange& range : check.ranges) {
        if (range.begin >= range.end || range.end > archiveSize)
            return Fail(result, HealFailure::kBadRequest,
                        Range(range.begin, range.end) + " lie beyond the archive's " +
                            std::to_string(archiveSize) + " bytes");
    }

    // The index's temporary becomes the archive wherever a damaged item's bytes lie: opened as it is
    // (never through a link), of the archive's full length so that every block lands at its offset
    // and 7-Zip finds the index where the start header says.
    const int fd = OpenOwnFile(request.index.path, O_RDWR, false);
    const FdCloser closer{fd};
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return Fail(result, HealFailure::kWrite,
                    "cannot open " + request.index.path + ": " + std::strerror(errno));
    if (static_cast<std::uint64_t>(st.st_size) > archiveSize)
        return Fail(
            result, HealFailure::kBadRequest,
            request.index.path + " is longer than the archive's " + std::to_string(archiveSize) + " bytes");
    if (static_cast<std::uint64_t>(st.st_size) < archiveSize &&
        ::ftruncate(fd, static_cast<off_t>(archiveSize)) != 0)
        return Fail(result, HealFailure::kWrite,
                    "cannot extend " + request.index.path + ": " + std::strerror(errno));

    BlockSource source(request.urls, request.stop);
    for (const ByteRange& range : check.ranges) {
        for (std::uint64_t at = range.begin; at < range.end;) {
            if (request.stop != nullptr && request.stop->load() != 0)
                return Fail(result, HealFailure::kStopped, "stopped");
            const std::uint64_t end = std::min(range.end, at + kPieceBytes);
            RangeAnswer answer = source.Fetch(at, end);
            switch (answer.result) {
                case RangeResult::kOk:
                    break;
                case RangeResult::kStopped:
                    return Fail(result, HealFailure::kStopped, "stopped");
                case RangeResult::kIgnoresRange:
                    return Fail(
                        result, HealFailure::kNoRanges,
                        "the hosts send the whole archive when asked for part of it: " + answer.message);
                case RangeResult::kFailed:
                    return Fail(result, HealFailure::kFetch,
                                "no host gave " + Range(at, end) + " of the archive: " + answer.message);
            }
            if (!PWriteFully(fd, answer.bytes.data(), answer.bytes.size(), static_cast<off_t>(at)))
                return Fail(result, HealFailure::kWrite,
                            "cannot write " + Range(at, end) + " into " + request.index.path + ": " +
                                std::strerror(errno));
            result.fetchedBytes += answer.bytes.size();
            at = end;
            if (request.progress)
                request.progress(result.fetchedBytes, check.healBytes);
        }
    }
    if (::fsync(fd) != 0)
        return Fail(result, HealFailure::kWrite,
                    "cannot write " + request.index.path + ": " + std::strerror(errno));

    // Unpacked aside first: 7-Zip checks each item's CRC only as it ends, and a block that fails must
    // leave nothing of itself in the install folder.
    const StagingGuard staging{StagingFolderFor(request.downloadDir)};
    if (!ResetStagingTree(staging.staging))
        return Fail(result, HealFailure::kWrite, "cannot make " + staging.staging);
    const ExtractDestination destination{request.installDir, request.downloadDir};
    ExtractFailure failure;
    const int extracted = ExtractArchiveItems(staging.staging.c_str(), request.index.path.c_str(), numbers,
                                              nullptr, &failure, &destination);
    if (extracted != kExtractOk) {
        if (extracted == kExtractFailed && failure.local)
            return Fail(result, HealFailure::kWrite, "cannot write " + failure.path);
        if (extracted == kExtractFailed)
            return Fail(result, HealFailure::kData,
                        "the fetched blocks do not unpack to the files the index lists (a data or CRC "
                        "error); nothing was changed");
        return Fail(result, HealFailure::kWrite, "7-Zip's library cannot unpack the archive");
    }
    const CommitResult commit = CommitStagingTree(staging.staging, request.installDir, request.downloadDir);
    if (!commit.ok)
        return Fail(result, HealFailure::kWrite,
                    "cannot put " + commit.failedPath + " in place: " + std::strerror(commit.error));
    for (const std::string& folder : folders) {
        const std::string path = request.installDir + "/" + folder;
        if (!MakeDirectories(path) || IsLink(path))
            return Fail(result, HealFailure::kWrite, "cannot make the folder " + path);
    }

    // Only the healed items are read again: the rest was whole a moment ago and is not the heal's.
    const FolderCheck after = CheckFolder(request.installDir, healed);
    if (!after.Whole()) {
        std::string first = after.damaged.empty() ? std::string("(stopped)") : after.damaged.front().path;
        return Fail(result, HealFailure::kStillDamaged,
                    std::to_string(after.damaged.size()) + " healed items still differ from the release, " +
                        first + " first");
    }
    result.ok = true;
    result.itemsHealed = healed.items.size();
    result.message = "healed " + std::to_string(result.itemsHealed) + " items";
    return result;
}

}  // namespace orvex
