/*
 * Provides the engine's plain IPv4 socket layer: URL scheme tests and splitting, folder creation,
 * host lookup through a replaceable resolver, connecting within time limits, and receiving and
 * sending on a connected socket. Connect, pause and receive waits are cut into 100 ms slices that
 * check a stop flag (and, where given, a yield flag), so a raised flag ends them within about one
 * slice. Sockets tell the rate limiter when they open and close, and each read is sized by it and
 * then paid for, so the process-wide cap also holds here. Host names go to the function set by
 * SetHostLookup, or getaddrinfo when none is set; a dotted IPv4 address skips the lookup.
 */
#include "down/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "down/engine.h"
#include "down/include/nn_down.h"
#include "down/include/nn_proxy_url.h"
#include "down/rate_limit.h"

namespace orvex {

// Closes this socket's own descriptor first, then takes the other's, leaving it at -1 so that its
// destructor closes nothing.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Hands the descriptor to the caller without closing it, but still tells the rate limiter it is
// gone; the caller owns and closes it from here on.
int Socket::Release() {
    RateSocketClosed(fd_);
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Socket::Close() {
    if (fd_ >= 0) {
        RateSocketClosed(fd_);
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices this long so that a raised flag ends them early.
constexpr int kFlagSliceMs = 100;

// Pause between connect attempts that the peer refused at once.
constexpr int kRefusedPauseMs = 300;

// The letters must be lowercase: OR-ing 0x20 lowers an ASCII capital in the text before the
// compare. A text that runs out before the letters do fails.
bool StartsWithNoCase(const char* text, const char* letters) {
    for (; *letters != '\0'; ++letters, ++text) {
        if (*text == '\0' || (*text | 0x20) != *letters) {
            return false;
        }
    }
    return true;
}

bool SchemeIs(const char* url, const char* letters) {
    return StartsWithNoCase(url, letters) && std::strncmp(url + std::strlen(letters), "://", 3) == 0;
}

std::mutex& LookupSeamLock() {
    static std::mutex lock;
    return lock;
}

HostLookup& LookupSeam() {
    static HostLookup lookup;
    return lookup;
}

// Copies the resolver under the lock, so a slow lookup runs without holding it and SetHostLookup
// never waits on one. An empty seam means getaddrinfo.
HostLookup CurrentLookup() {
    std::lock_guard<std::mutex> lock(LookupSeamLock());
    return LookupSeam() ? LookupSeam() : HostLookup(SystemHostLookup);
}

bool NumericAddress(const char* host, in_addr* address) {
    return ::inet_pton(AF_INET, host, address) == 1;
}

bool Resolve(const char* host, in_addr* address) {
    if (NumericAddress(host, address)) {
        return true;
    }
    return CurrentLookup()(host, address);
}

bool SetNonBlocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// After a non-blocking connect reports writable, SO_ERROR tells whether it succeeded (0) or why it
// failed; a failing getsockopt yields its errno instead.
int PendingError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

sockaddr_in MakeAddress(in_addr address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr = address;
    return sa;
}

// Polls fd for `events` for at most `ms`, in slices, giving up early when `raised` says so.
// Returns the revents seen, 0 on time-out or a raised flag, -1 on error.
template <typename Raised>
int PollFor(int fd, short events, long long ms, Raised raised) {
    // Example: ms = 250 polls in slices of 100, 100 and 50 ms, checking raised() before each one.
    // The revents returned may hold only POLLERR or POLLHUP, so callers still test for the event
    // they want.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (raised()) {
            return 0;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return 0;
        }
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kFlagSliceMs)));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (r > 0) {
            return p.revents;
        }
    }
}

template <typename Raised>
void SleepUntil(Clock::time_point deadline, Raised raised) {
    while (!raised() && Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kFlagSliceMs)));
    }
}

// stop must not be null: it is dereferenced in every check. The name is resolved once, and then
// each attempt gets its own deadline of `seconds`.
int ConnectWithLimit(Socket& out, int seconds, int attempts, const char* host, int port, const StopFlag* stop,
                     const StopFlag* yield) {
    in_addr address{};
    if (!Resolve(host, &address)) {
        return -1;
    }
    auto raised = [&] { return stop->load() != 0 || (yield != nullptr && yield->load() != 0); };
    const sockaddr_in sa = MakeAddress(address, port);
    Socket connected;
    for (int i = 0; i < attempts && !raised(); ++i) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s.IsOpen()) {
            return -1;
        }
        // Called before connect so that a cap can size the receive buffer before the window is
        // agreed with the peer.
        RateSocketOpened(s.Get());  // a cap sizes its receive buffer before it connects
        timeval tv{};
        tv.tv_sec = seconds;
        // These limits matter only after the socket is switched back to blocking at the end: later
        // blocking sends and receives on it give up after `seconds`.
        if (::setsockopt(s.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
            ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
            !SetNonBlocking(s.Get(), true)) {
            return -1;
        }
        bool ok = false;
        // Set when the peer's stack answered with an error (a refusal, an unreachable network):
        // waiting out the limit would learn nothing more.
        bool answered = false;
        if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            // A poll error (-1) or time-out (0) leaves answered false, so the pause below waits
            // out the rest of this attempt's deadline.
            int revents = PollFor(s.Get(), POLLOUT, static_cast<long long>(seconds) * 1000, raised);
            if (revents > 0) {
                ok = (revents & POLLOUT) != 0 && PendingError(s.Get()) == 0;
                answered = !ok;
            }
        } else {
            answered = true;
        }
        if (ok) {
            connected = std::move(s);
            break;
        }
        s.Close();
        // Example: a refused connect with seconds = 8 pauses 300 ms before the next attempt; a
        // silent one has already spent its 8 s, so its sleep ends almost at once.
        if (answered) {
            // A down host costs a short pause per attempt, not the whole limit; the pause still
            // spaces the attempts so that a host coming back up is given its chance.
            SleepUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(kRefusedPauseMs)), raised);
        } else {
            SleepUntil(deadline, raised);
        }
        // Logs the zero-based index of the failed attempt. After the last attempt's pause, it
        // returns -1 without a further check.
        EngineLog("超时：%d次\n", i);
        if (i == attempts - 1) {
            EngineLog("超时退出!\n");
            return -1;
        }
    }
    // The loop can also end because a flag was raised between attempts; a connection made in that
    // race is still thrown away.
    if (raised() || !connected.IsOpen()) {
        return -1;
    }
    // The socket is handed out in blocking mode, so the callers' reads rely on the timeouts set
    // above or on MSG_DONTWAIT.
    if (!SetNonBlocking(connected.Get(), false)) {
        return -1;
    }
    out = std::move(connected);
    return 0;
}

// Shared between ConnPolled and its detached lookup thread. Whichever of the two lets go last
// frees it, so an abandoned wait leaves nothing dangling.
struct LookupState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool found = false;
    in_addr address{};
};

}  // namespace

bool ParsePort(std::string_view text, int* port) {
    return proxy_url_detail::Port(text, port);
}

// Asks only for IPv4 stream addresses and takes the first result. The list is freed after the
// address has been copied out of it.
bool SystemHostLookup(const std::string& name, in_addr* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(result, &::freeaddrinfo);
    *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    return true;
}

void SetHostLookup(HostLookup lookup) {
    std::lock_guard<std::mutex> lock(LookupSeamLock());
    LookupSeam() = std::move(lookup);
}

int UrlScheme(const char* url) {
    if (url == nullptr) {
        return kSchemeOther;
    }
    if (SchemeIs(url, "http")) {
        return kSchemeHttp;
    }
    if (SchemeIs(url, "ftp")) {
        return kSchemeFtp;
    }
    if (SchemeIs(url, "https")) {
        return kSchemeHttps;
    }
    return kSchemeOther;
}

int SplitHttpUrl(const char* url, std::string& host, int& port, std::string& path) {
    constexpr std::size_t kSkip = 7;  // the length of "http://", whatever the scheme
    if (url == nullptr) {
        return -1;
    }
    const std::size_t length = std::strlen(url);
    if (length > 2047 || length < kSkip) {
        return -1;
    }
    const std::string_view rest(url + kSkip, length - kSkip);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return -1;
    }
    std::string_view hostPart = rest.substr(0, slash);
    const std::string_view pathPart = rest.substr(slash);
    int number = 80;
    const std::size_t colon = hostPart.find(':');
    if (colon != std::string_view::npos) {
        const std::string portText(hostPart.substr(colon + 1));
        if (portText.size() > 7) {
            return -1;
        }
        if (!ParsePort(portText, &number)) {
            return -1;
        }
        hostPart = hostPart.substr(0, colon);
    }
    if (hostPart.size() > 1023 || pathPart.size() > 1023) {
        return -1;
    }
    host.assign(hostPart);
    path.assign(pathPart);
    port = number;
    return 1;
}

// Creates each missing folder along the path, shallowest first. Example: "/a\\b" becomes "/a/b/"
// and is checked as "/", "/a/" and "/a/b/". It fails when a prefix can be neither listed nor
// created.
bool JudgeDir(const char* path) {
    if (path == nullptr) {
        return false;
    }
    std::string work(path);
    if (work.size() > NN_MAX_DIRECTORY + 1) {
        return false;
    }
    if (work.empty() || (work.back() != '/' && work.back() != '\\')) {
        work.push_back('/');
    }
    std::replace(work.begin(), work.end(), '\\', '/');
    for (std::size_t at = work.find('/'); at != std::string::npos; at = work.find('/', at + 1)) {
        const std::string prefix = work.substr(0, at + 1);
        // A folder counts as present when it can be listed, so an unlistable one fails below.
        if (DIR* dir = ::opendir(prefix.c_str())) {
            ::closedir(dir);
            continue;
        }
        if (::mkdir(prefix.c_str(), 0755) != 0) {
            return false;
        }
    }
    return true;
}

// The stop flag is required. Without a yield flag, only stop ends the waits.
int ConnWithTime(Socket& out, int seconds, int attempts, const char* host, int port, const StopFlag* stop) {
    if (host == nullptr || *host == '\0' || stop == nullptr) {
        return -1;
    }
    return ConnectWithLimit(out, seconds, attempts, host, port, stop, nullptr);
}

int ConnWithTime(Socket& out, int seconds, int attempts, const char* host, int port, const StopFlag* stop,
                 const StopFlag* yield) {
    if (host == nullptr || *host == '\0' || stop == nullptr || yield == nullptr) {
        return -1;
    }
    return ConnectWithLimit(out, seconds, attempts, host, port, stop, yield);
}

// Unlike ConnWithTime, the lookup here is bounded by lookupLimitMs. The connect makes 3 attempts
// of up to five 1 s polls each, with no pause between attempts and no socket send or receive
// timeouts set.
int ConnPolled(Socket& out, const char* host, int port, const StopFlag* stop, unsigned lookupLimitMs) {
    constexpr std::size_t kMaxLookupName = 130;
    constexpr int kAttempts = 3;
    constexpr int kPolls = 5;
    if (host == nullptr || *host == '\0' || stop == nullptr) {
        return -1;
    }
    in_addr address{};
    if (!NumericAddress(host, &address)) {
        if (std::strlen(host) > kMaxLookupName) {
            return -1;
        }
        // The lookup thread owns its copy of the name and its share of the state, so a lookup
        // abandoned here finishes harmlessly on its own.
        auto state = std::make_shared<LookupState>();
        // The thread takes the resolver as it is now, so a SetHostLookup made later does not
        // change this lookup.
        std::thread([state, name = std::string(host), lookup = CurrentLookup()] {
            in_addr found{};
            bool ok = lookup(name, &found);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->found = ok;
            state->address = found;
            state->done = true;
            state->cv.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(state->mutex);
        // The wait returns false on time-out. Either a time-out or a failed lookup gives -1, and
        // the detached thread may still finish later, writing into state that only it still holds.
        if (!state->cv.wait_for(lock, std::chrono::milliseconds(lookupLimitMs),
                                [&] { return state->done; }) ||
            !state->found) {
            return -1;
        }
        address = state->address;
    }
    auto raised = [stop] { return stop->load() != 0; };
    const sockaddr_in sa = MakeAddress(address, port);
    for (int attempt = 0; attempt < kAttempts && !raised(); ++attempt) {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s.IsOpen() || !SetNonBlocking(s.Get(), true)) {
            return -1;
        }
        RateSocketOpened(s.Get());
        bool ok = false;
        if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            for (int poll = 0; poll < kPolls && !ok && !raised(); ++poll) {
                int revents = PollFor(s.Get(), POLLOUT, 1000, raised);
                if (revents < 0) {
                    break;
                }
                if (revents > 0) {
                    ok = (revents & POLLOUT) != 0 && PendingError(s.Get()) == 0;
                    break;
                }
            }
        }
        if (ok) {
            if (!SetNonBlocking(s.Get(), false)) {
                return -1;
            }
            out = std::move(s);
            return 0;
        }
    }
    return -1;
}

// Returns the number of bytes received, which may be fewer than wanted. It stops at a raised flag,
// at a silence of `seconds` (counted afresh at each gap, not in total), or at an error or closed
// peer. A null buffer or flag gives 0.
int RecvWithTime(int socket, char* buffer, int wanted, int flags, int seconds, const StopFlag* stop,
                 const StopFlag* yield, RecvProgress progress, void* data) {
    if (buffer == nullptr || stop == nullptr || yield == nullptr) {
        return 0;
    }
    auto raised = [&] { return stop->load() != 0 || yield->load() != 0; };
    int received = 0;
    while (!raised() && received < wanted) {
        // Take whatever the socket holds, up to what is still wanted: a fast peer fills the
        // buffer in a few calls. Only a receive that would block waits, in flag-watching slices.
        // Under a cap a read takes about one share of it, so that what the socket holds is not
        // taken in one burst and paid for afterwards.
        const std::size_t most = RateReadSize(static_cast<std::size_t>(wanted - received));
        // MSG_DONTWAIT keeps each recv from blocking even on a blocking socket, so the socket's
        // own receive timeout never comes into play here.
        ssize_t n = ::recv(socket, buffer + received, most, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (PollFor(socket, POLLIN, static_cast<long long>(seconds) * 1000, raised) <= 0) {
                break;
            }
            continue;
        }
        // n == 0 means the peer closed; this is logged the same way as an error.
        if (n <= 0) {
            EngineLog("Failed recv\n");
            break;
        }
        received += static_cast<int>(n);
        if (progress != nullptr) {
            progress(static_cast<int>(n), data);
        }
        // A raised flag ends the wait; the loop then gives up with what it has.
        RateTake(static_cast<std::size_t>(n), stop, yield);
    }
    return received;
}

int FindFirst(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) {
        return -1;
    }
    const char* at = std::strstr(text, pattern);
    return at == nullptr ? -1 : static_cast<int>(at - text);
}

// Gives the offset of the last match. With an empty pattern this is the text's length, whereas
// FindFirst gives 0.
int FindLast(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) {
        return -1;
    }
    const std::string_view haystack(text);
    const std::size_t at = haystack.rfind(pattern);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Searches exactly `length` bytes, which may contain NULs; the pattern itself ends at its own NUL.
int FindInBuffer(const char* buffer, const char* pattern, std::size_t length) {
    if (buffer == nullptr || pattern == nullptr) {
        return -1;
    }
    const std::string_view haystack(buffer, length);
    const std::size_t at = haystack.find(pattern);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a false return rather than a
// SIGPIPE.
bool SendAll(int socket, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace orvex
