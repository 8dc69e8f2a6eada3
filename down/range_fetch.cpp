/*
 * Fetches one byte range of a URL over HTTPS on a reusable curl handle, keeping the bytes only
 * when the host answers 206 with exactly the range asked. The constructor sets up the handle once
 * (proxy, common options, fail on error, both callbacks); each Fetch points the callbacks at a
 * fresh RangeBody on its stack and sets the Range. NoteHeader follows the last answer's
 * Content-Range, CollectRange accepts body bytes only under 206 and never beyond the expected
 * count, and Fetch sorts the outcome from those flags, curl's code and the status.
 */
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "down/curl_global.h"
#include "down/curl_handle.h"
#include "down/curl_options.h"
#include "down/curl_proxy.h"
#include "down/http_parse.h"
#include "down/include/nn_range.h"

namespace orvex {
namespace {

// Shared by both callbacks through WRITEDATA and HEADERDATA; it lives only for one Fetch, so
// nothing carries over between calls.
struct RangeBody {
    CURL* curl = nullptr;
    std::string bytes;
    std::uint64_t expected = 0;
    bool wholeFile = false;  // the host answered with something other than 206
    // Set when a chunk would take the body past expected; that chunk is refused and the transfer
    // ends.
    bool tooLong = false;
    // The last answer's Content-Range, first and last byte; -1 when it named none.
    std::int64_t rangeFirst = -1;
    std::int64_t rangeLast = -1;
};

// Keeps the Content-Range of the answer (a redirect's answer comes first and is replaced).
std::size_t NoteHeader(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto* body = static_cast<RangeBody*>(opaque);
    const std::string_view line(data, size * count);
    // Each answer starts with a status line, so clearing here keeps an earlier answer's range from
    // being taken for the final one's.
    if (line.rfind("HTTP/", 0) == 0) {
        body->rangeFirst = -1;
        body->rangeLast = -1;
    } else {
        ContentRange(line, body->rangeFirst, body->rangeLast);
    }
    return size * count;
}

std::size_t CollectRange(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto* body = static_cast<RangeBody*>(opaque);
    long status = 0;
    curl_easy_getinfo(body->curl, CURLINFO_RESPONSE_CODE, &status);
    // Returning 0 makes curl abort with a write error; Fetch then reads wholeFile rather than
    // curl's code to tell why.
    if (status != 206) {
        // A whole file where a range was asked: leave before its body arrives.
        body->wholeFile = true;
        return 0;
    }
    const std::size_t n = size * count;
    // Example: begin 100, end 200 gives expected 100; chunks of 60 and 60 would make 120, so the
    // second is refused.
    if (body->bytes.size() + n > body->expected) {
        body->tooLong = true;
        return 0;
    }
    body->bytes.append(data, n);
    return n;
}

}  // namespace

struct RangeFetcher::Impl {
    std::string url;
    const StopFlag* stop = nullptr;
    CurlHandle curl;
    // False when global init or the handle failed; Fetch then answers "no HTTPS handle" without
    // touching curl.
    bool ready = false;
};

RangeFetcher::RangeFetcher(std::string url, const StopFlag* stop) : m_impl(std::make_unique<Impl>()) {
    m_impl->url = std::move(url);
    m_impl->stop = stop;
    if (!CurlGlobalInit())
        return;
    m_impl->curl.reset(curl_easy_init());
    if (!m_impl->curl)
        return;
    CURL* curl = m_impl->curl.get();
    curl_easy_setopt(curl, CURLOPT_URL, m_impl->url.c_str());
    ApplyProxy(curl, m_impl->url);
    SetCommonOptions(curl, true);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectRange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, NoteHeader);
    m_impl->ready = true;
}

RangeFetcher::~RangeFetcher() = default;

RangeAnswer RangeFetcher::Fetch(std::uint64_t begin, std::uint64_t end) {
    RangeAnswer answer;
    // end is exclusive but an HTTP range is inclusive: begin 0, end 1024 asks for "0-1023".
    const std::string range = std::to_string(begin) + "-" + std::to_string(end - 1);
    const std::string where = m_impl->url + " bytes " + range + ": ";
    if (!m_impl->ready || end <= begin) {
        answer.message = where + (m_impl->ready ? "an empty range" : "no HTTPS handle");
        return answer;
    }
    CURL* curl = m_impl->curl.get();
    RangeBody body;
    body.curl = curl;
    body.expected = end - begin;
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &body);
    const CURLcode rc = PerformUnlessStopped(curl, m_impl->stop);
    // A stop wins over whatever the transfer left behind, partial bytes included.
    if (m_impl->stop != nullptr && m_impl->stop->load() != 0) {
        answer.result = RangeResult::kStopped;
        answer.message = where + "stopped";
        return answer;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A 2xx other than 206 means the host sent a whole file; curl's write error here is only the
    // abort from CollectRange.
    if (body.wholeFile && status >= 200 && status < 300) {
        answer.result = RangeResult::kIgnoresRange;
        answer.message = where + "the host ignores Range (HTTP " + std::to_string(status) + ")";
        return answer;
    }
    if (rc != CURLE_OK || status != 206 || body.tooLong || body.bytes.size() != body.expected) {
        // curl's own text is used only when the failure is not the abort that tooLong caused.
        answer.message =
            where + (rc != CURLE_OK && !body.tooLong
                         ? std::string(curl_easy_strerror(rc))
                         : "HTTP " + std::to_string(status) + ", " + std::to_string(body.bytes.size()) +
                               (body.tooLong ? " bytes and more" : " bytes"));
        return answer;
    }
    // The bytes count only at the place asked for: the answer must say it starts there.
    if (body.rangeFirst != static_cast<std::int64_t>(begin) ||
        body.rangeLast != static_cast<std::int64_t>(end - 1)) {
        answer.message = where + "the answer's range is " + std::to_string(body.rangeFirst) + "-" +
                         std::to_string(body.rangeLast);
        return answer;
    }
    answer.result = RangeResult::kOk;
    answer.bytes = std::move(body.bytes);
    return answer;
}

}  // namespace orvex
