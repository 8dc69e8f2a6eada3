// The index's range requests go through the engine's own HTTPS settings (trusted roots, proxy,
// time limits, redirects that stay on HTTPS, a stop flag that ends them), so they behave as the
// archive's transfer does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "down/include/nn_range.h"
#include "platform/fd_io.h"
#include "workflow/archive_index.h"

namespace orvex {
namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The index of one URL: start header, end header, then the packed header it names.
IndexFetch FetchFrom(const std::string& url, std::uint64_t archiveSize, const std::string& tempPath,
                     const StopFlag* stop) {
    IndexFetch fetch;
    RangeFetcher fetcher(url, stop);

    std::vector<std::pair<ByteRange, std::string>> pieces;
    const auto take = [&](ByteRange range) {
        RangeAnswer answer = fetcher.Fetch(range.begin, range.end);
        fetch.message = std::move(answer.message);
        switch (answer.result) {
            case RangeResult::kOk:
                fetch.index.fetchedBytes += answer.bytes.size();
                pieces.emplace_back(range, std::move(answer.bytes));
                return true;
            case RangeResult::kStopped:
                fetch.result = IndexFetchResult::kStopped;
                return false;
            case RangeResult::kIgnoresRange:
                fetch.result = IndexFetchResult::kNoRanges;
                return false;
            case RangeResult::kFailed:
                fetch.result = IndexFetchResult::kUnreachable;
                return false;
        }
        return false;
    };
    const auto refuse = [&](IndexError error) {
        fetch.result = IndexFetchResult::kBadIndex;
        fetch.indexError = error;
        fetch.message = url + ": " + DescribeIndexError(error);
        return fetch;
    };
    if (archiveSize < kSevenZipStartHeaderSize)
        return refuse(IndexError::kShort);
    if (!take({0, kSevenZipStartHeaderSize}))
        return fetch;
    StartHeader start;
    if (const IndexError error = ParseStartHeader(pieces.back().second, archiveSize, &start);
        error != IndexError::kNone)
        return refuse(error);
    if (!take(start.EndHeader()))
        return fetch;
    std::vector<ByteRange> packed;
    if (const IndexError error = ParseEndHeader(pieces.back().second, start, &packed);
        error != IndexError::kNone)
        return refuse(error);
    for (const ByteRange& range : packed) {
        if (!take(range))
            return fetch;
    }

    // A fresh sparse file each time: nothing of an earlier archive's bytes may stay between ranges.
    const int fd = OpenOwnFile(tempPath, O_RDWR | O_TRUNC, true, 0644);
    FdCloser closer{fd};
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(archiveSize)) != 0) {
        fetch.result = IndexFetchResult::kUnreachable;
        fetch.message = "cannot write " + tempPath;
        return fetch;
    }
    for (const auto& [range, bytes] : pieces) {
        if (!PWriteFully(fd, bytes.data(), bytes.size(), static_cast<off_t>(range.begin))) {
            fetch.result = IndexFetchResult::kUnreachable;
            fetch.message = "cannot write " + tempPath;
            return fetch;
        }
        fetch.index.ranges.push_back(range);
    }
    fetch.result = IndexFetchResult::kOk;
    fetch.index.path = tempPath;
    fetch.index.archiveSize = archiveSize;
    fetch.index.url = url;
    return fetch;
}

}  // namespace

IndexFetch FetchArchiveIndex(const std::vector<std::string>& urls, std::uint64_t archiveSize,
                             const std::string& tempPath, const std::atomic<std::int32_t>* stop) {
    IndexFetch last;
    last.message = "no URL";
    std::optional<IndexFetch> bad;
    bool anyIgnoredRange = false;
    for (const std::string& url : urls) {
        IndexFetch fetch = FetchFrom(url, archiveSize, tempPath, stop);
        if (fetch.result == IndexFetchResult::kOk || fetch.result == IndexFetchResult::kStopped)
            return fetch;
        std::fprintf(stderr, "archive index: %s\n", fetch.message.c_str());
        anyIgnoredRange = anyIgnoredRange || fetch.result == IndexFetchResult::kNoRanges;
        if (fetch.result == IndexFetchResult::kBadIndex && !bad)
            bad = fetch;
        last = std::move(fetch);
    }
    // A sound index from no host: a bad one outranks one that only ignored Range, which outranks
    // silence, so the caller can say what would help.
    if (bad)
        return *bad;
    if (anyIgnoredRange)
        last.result = IndexFetchResult::kNoRanges;
    return last;
}

}  // namespace orvex
