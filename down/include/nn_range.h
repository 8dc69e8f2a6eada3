// For C++ programs that link the engine itself (not part of the C interface, and not installed):
// byte ranges of one HTTPS file, fetched into memory with the engine's own HTTPS settings (the
// trusted roots, the process's proxy choice, its time limits, redirects that stay on HTTPS). The
// heal reads the archive's index this way without fetching the archive.
//
//     RangeFetcher fetcher(url, &stopFlag);
//     RangeAnswer head = fetcher.Fetch(0, 32);          // bytes [0, 32)
//     if (head.result == RangeResult::kIgnoresRange) ... // the host sends whole files only
//
// One fetcher keeps its connection between its ranges. Not thread-safe: one thread per fetcher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nn_net.h"

namespace orvex {

enum class RangeResult {
    kOk,
    kStopped,       // the stop flag rose (the request ends within about 100 ms of it)
    kFailed,        // no answer, an error status, or an answer of another length than asked
    kIgnoresRange,  // the host answered with the whole file (200); its body was not read
};

struct RangeAnswer {
    RangeResult result = RangeResult::kFailed;
    std::string bytes;    // exactly the range's bytes when kOk
    std::string message;  // why it failed: the URL, the range and libcurl's text or the status
};

class RangeFetcher {
public:
    // stop may be null.
    RangeFetcher(std::string url, const StopFlag* stop);
    ~RangeFetcher();
    RangeFetcher(const RangeFetcher&) = delete;
    RangeFetcher& operator=(const RangeFetcher&) = delete;

    // Bytes [begin, end) of the file; end > begin. An answer longer than the range is cut off and
    // fails (a host that sends more than asked is not trusted for the rest).
    RangeAnswer Fetch(std::uint64_t begin, std::uint64_t end);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace orvex
