/*
 * Runs a loopback HTTP server whose replies a test scripts, so a client can be exercised against a
 * misbehaving peer. The constructor binds a port the kernel chooses and starts AcceptLoop, which
 * reserves a requests_ slot for each accepted connection and hands the socket to a Serve thread of
 * its own. Serve takes the next pushed Reply, or asks the handler once those are used up, after
 * reading the request bytes. It records the request, wakes WaitForRequests and sends the pieces
 * with their pauses. mutex_ guards queue_, next_, handler_, requests_, workers_ and requestsRead_,
 * while stopping_ is an atomic polled in short slices so the destructor can end every loop and
 * sleep.
 */
#include "tests/support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace orvex::test {
namespace {

// Poll and sleep granularity: a stop is noticed within about this many milliseconds.
constexpr int kSliceMs = 10;
// Upper bound on how long Serve keeps reading one request before it replies with what it has.
constexpr unsigned kRequestWaitMs = 5000;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Loops because send may take fewer bytes than asked. EINTR retries, while any other error or a
// zero return gives false. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
// SIGPIPE that would end the test process.
bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The value of a header (name in any case) in a request, or "".
std::string RequestHeader(const std::string& request, const std::string& name) {
    // Matching runs on a lowercased copy with the same offsets, so the value is cut from the
    // original request and keeps its case. The leading CRLF in the key means a name never matches
    // the tail of a longer header name, and a header on the very first line is never found.
    const std::string lower = Lower(request);
    const std::string key = "\r\n" + Lower(name) + ":";
    std::size_t at = lower.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    std::size_t end = request.find("\r\n", at);
    std::string value = request.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Only leading spaces are stripped, so "Range:   bytes=0-9" gives "bytes=0-9", and a value
    // made only of spaces becomes empty.
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

}  // namespace

Reply Reply::Whole(std::string bytes) {
    Reply r;
    r.pieces.push_back({std::move(bytes), 0});
    return r;
}

// Each cut ends a piece and is clamped to the byte count. A cut not beyond the previous one adds
// nothing, and any tail after the last cut becomes a final piece. Only the first piece starts
// without a pause. Example: 10 bytes with cuts {3, 3, 20} and pauseMs 50 send bytes 0–2 at once,
// then bytes 3–9 after 50 ms.
Reply Reply::Split(const std::string& bytes, const std::vector<std::size_t>& cuts, unsigned pauseMs) {
    Reply r;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        cut = std::min(cut, bytes.size());
        if (cut > from) {
            r.pieces.push_back({bytes.substr(from, cut - from), r.pieces.empty() ? 0u : pauseMs});
            from = cut;
        }
    }
    if (from < bytes.size()) {
        r.pieces.push_back({bytes.substr(from), r.pieces.empty() ? 0u : pauseMs});
    }
    return r;
}

Reply Reply::Truncated(const std::string& bytes, std::size_t keep) {
    return Whole(bytes.substr(0, keep));
}

// holdMs keeps the socket open and silent after the send; Serve closes it only when the hold is
// over.
Reply Reply::Stall(std::string bytes, unsigned ms) {
    Reply r = Whole(std::move(bytes));
    r.holdMs = ms;
    return r;
}

// No pieces and no hold. Serve still reads the request first, because readRequest stays true, and
// then closes.
Reply Reply::Close() {
    return Reply{};
}

std::string HttpResponse(int status, const std::vector<Header>& headers, const std::string& body) {
    // A status without an entry keeps the generic reason, e.g. 416 gives "HTTP/1.1 416 Status".
    const char* reason = "Status";
    switch (status) {
        case 200:
            reason = "OK";
            break;
        case 206:
            reason = "Partial Content";
            break;
        case 301:
            reason = "Moved Permanently";
            break;
        case 302:
            reason = "Found";
            break;
        case 303:
            reason = "See Other";
            break;
        case 307:
            reason = "Temporary Redirect";
            break;
        case 404:
            reason = "Not Found";
            break;
        default:
            break;
    }
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const Header& h : headers) {
        text += h.first + ": " + h.second + "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
}

// The length is appended after the caller's headers, so a caller header with the same name is sent
// as well, ahead of it.
std::string HttpResponseWithLength(int status, std::vector<Header> headers, const std::string& body) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    return HttpResponse(status, headers, body);
}

// The two-number form is tried first. "bytes=100-" stops that scan after one number, so the
// open-ended scan gives first 100 and last -1. Any other value, or no Range at all, returns false
// and leaves first and last untouched.
bool RequestRange(const std::string& request, std::int64_t& first, std::int64_t& last) {
    const std::string value = RequestHeader(request, "Range");
    long long a = 0;
    long long b = 0;
    if (std::sscanf(value.c_str(), "bytes=%lld-%lld", &a, &b) == 2) {
        first = a;
        last = b;
        return true;
    }
    if (std::sscanf(value.c_str(), "bytes=%lld-", &a) == 1) {
        first = a;
        last = -1;
        return true;
    }
    return false;
}

Handler ServeFile(std::string content, bool honourRange) {
    // The content sits behind a shared_ptr, so every copy of the returned handler, called from
    // several Serve threads at once, reads one immutable string.
    auto shared = std::make_shared<const std::string>(std::move(content));
    return [shared, honourRange](const std::string& request, int) {
        const std::string& file = *shared;
        const auto size = static_cast<std::int64_t>(file.size());
        std::int64_t first = 0;
        std::int64_t last = 0;
        // A start at or beyond the end falls through to a full 200. Example: 1000 bytes with
        // "bytes=900-" makes last 999 and sends 100 bytes with "Content-Range: bytes
        // 900-999/1000".
        if (honourRange && RequestRange(request, first, last) && first < size) {
            if (last < 0 || last >= size) {
                last = size - 1;
            }
            const std::string part =
                file.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
            const std::string range =
                "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
            return Reply::Whole(HttpResponseWithLength(206, {{"Content-Range", range}}, part));
        }
        return Reply::Whole(HttpResponseWithLength(200, {}, file));
    };
}

FaultServer::FaultServer(Mode mode) : mode_(mode) {
    // Port 0 in the bind lets the kernel choose, and getsockname then reads the chosen port.
    // Failure to bind or listen aborts the test process.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, mode == Mode::kNeverAccept ? 0 : 64) != 0) {
        std::perror("fault server");
        std::abort();
    }
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (mode == Mode::kNeverAccept) {
        // One queued connection fills a zero backlog; later SYNs go unanswered.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        return;
    }
    // Started last, after listener_ and port_ are set, because the thread reads the listener.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultServer::~FaultServer() {
    // The order matters. stopping_ ends AcceptLoop and cuts every SleepMs short, and joining the
    // acceptor first means no worker is added afterwards. Workers are moved out under the lock but
    // joined outside it, because each Serve locks mutex_ before it returns.
    stopping_ = true;
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (std::thread& t : workers) {
        t.join();
    }
    if (filler_ >= 0) {
        ::close(filler_);
    }
    ::close(listener_);
}

std::string FaultServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FaultServer::Push(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(reply));
}

void FaultServer::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<std::string> FaultServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int FaultServer::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts accepted connections: AcceptLoop reserves a slot on accept, whether or not the
    // request has been read yet.
    return static_cast<int>(requests_.size());
}

bool FaultServer::WaitForRequests(std::size_t count, unsigned timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits on requestsRead_, which Serve increments only after storing the request. The slot
    // count behind Connections can run ahead of it.
    return requestRead_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return requestsRead_ >= count; });
}

bool FaultServer::SleepMs(unsigned ms) const {
    // Sleeps in kSliceMs steps, so a zero wait returns at once and any wait ends within one slice
    // of stopping_ being set.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
    return !stopping_;
}

void FaultServer::AcceptLoop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The short poll timeout lets the loop see stopping_ even when no client connects.
        if (::poll(&p, 1, kSliceMs) <= 0) {
            continue;
        }
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // The slot is reserved under the same lock that registers the worker. index is therefore
        // both the connection number passed to the handler and a valid position in requests_ when
        // Serve writes it.
        const int index = static_cast<int>(requests_.size());
        requests_.emplace_back();
        workers_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
}

void FaultServer::Serve(int fd, int index) {
    // Read the request: up to its blank line, then its announced body, then whatever follows at once.
    std::string request;
    Reply reply;
    bool haveReply = false;
    {
        // Queued replies are copied rather than removed, and next_ advances, so each pushed Reply
        // serves one connection. Which connection gets which depends on the order in which the
        // Serve threads reach this lock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ < queue_.size()) {
            reply = queue_[next_++];
            haveReply = true;
        }
    }
    // The request is also read when no Reply was queued, since the handler needs it. Once the
    // blank line arrives, wanted becomes header end + 4 + Content-Length. Example: CRLFCRLF at
    // offset 96 with Content-Length 10 gives 110.
    if (!haveReply || reply.readRequest) {
        std::size_t wanted = std::string::npos;
        bool drained = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
        while (!stopping_ && !drained && std::chrono::steady_clock::now() < deadline) {
            const bool complete = wanted != std::string::npos && request.size() >= wanted;
            pollfd p{fd, POLLIN, 0};
            // Once the announced bytes are in, a single 20 ms poll with no data marks the request
            // drained. Bytes that keep arriving at once are still appended.
            int r = ::poll(&p, 1, complete ? 20 : kSliceMs);
            if (r <= 0) {
                drained = complete;
                continue;
            }
            char buffer[4096];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // A closed or failed socket ends the read, and whatever arrived so far is recorded.
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(n));
            if (wanted == std::string::npos) {
                std::size_t end = request.find("\r\n\r\n");
                if (end != std::string::npos) {
                    // strtoull reads an absent header's "" as 0, so a request without a body is
                    // complete at its blank line.
                    wanted = end + 4 +
                             std::strtoull(RequestHeader(request, "Content-Length").c_str(), nullptr, 10);
                }
            }
        }
    }
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_[static_cast<std::size_t>(index)] = request;
        // The handler is copied under the lock and called outside it. A slow handler therefore
        // blocks no other connection, and SetHandler may run meanwhile.
        handler = handler_;
        ++requestsRead_;
    }
    requestRead_.notify_all();
    // With neither a queued Reply nor a handler, nothing is sent and the socket is simply closed.
    if (!haveReply && handler) {
        reply = handler(request, index);
        haveReply = true;
    }
    if (haveReply) {
        for (const Reply::Piece& piece : reply.pieces) {
            // A stop during a pause, or a failed send, ends the reply early. The hold that follows
            // still runs but returns at once while stopping.
            if (!SleepMs(piece.pauseBeforeMs) || !SendAll(fd, piece.bytes)) {
                break;
            }
        }
        SleepMs(reply.holdMs);
    }
    ::close(fd);
}

}  // namespace orvex::test
