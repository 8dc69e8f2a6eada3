// The engine's socket layer: URL schemes and splitting, target folders, connections opened and
// data received within time limits while the task's stop flag (and a block's yield flag) are
// watched. Everything is synchronous, IPv4 only, and reports through its result.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "down/include/nn_net.h"  // StopFlag

struct in_addr;

namespace orvex {

// Owns one socket descriptor; -1 means none.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { Close(); }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    // Hands the descriptor over; the rate cap no longer resizes it.
    int Release();
    void Close();

private:
    int fd_ = -1;
};

enum : int { kSchemeOther = 0, kSchemeHttp = 1, kSchemeFtp = 2, kSchemeHttps = 3 };

// 1 for "http://", 2 for "ftp://", 3 for "https://" (letters in any case), else 0.
int UrlScheme(const char* url);

// Skips exactly the first 7 characters (the length of "http://"), then splits at the first '/':
// the path is that '/' and everything after it, the host what lies before it, with an optional
// ":port" (at most 7 characters; default 80). An "https://HOST/x" URL thus gives an empty host and
// the path "/HOST/x" (everything from the second slash of "//"), so "https:/" + path is the URL
// again, which the HTTPS transfers rely on. Returns 1, or -1 for no path, a URL over
// 2047 characters, a host or path over 1023 characters, or a bad port (see ParsePort).
int SplitHttpUrl(const char* url, std::string& host, int& port, std::string& path);

// A port written in a URL: decimal digits only, 1 to 65535.
bool ParsePort(std::string_view text, int* port);

// Makes sure every level of the folder exists, creating the missing ones. Both '/' and '\\' are
// separators. Paths longer than the system's path limit fail.
bool JudgeDir(const char* path);

// Name lookup of both connect operations (dotted IPv4 addresses are used as they are). Tests may
// replace it with SetHostLookup; an empty function restores SystemHostLookup.
using HostLookup = std::function<bool(const std::string& name, in_addr* address)>;
bool SystemHostLookup(const std::string& name, in_addr* address);
void SetHostLookup(HostLookup lookup);

// Opens a TCP connection to host:port: at most `attempts` attempts of at most `seconds` each,
// giving up when the stop flag (or, when given, the yield flag) is raised. Logs "超时：%d次\n" per
// failed attempt and "超时退出!\n" when all are used. An attempt the peer answers with an error (a
// refusal) ends at once and is followed by a pause of 300 ms, so a down host costs seconds; an
// unanswered one waits out its limit. The connected socket is blocking, with send
// and receive time-outs of `seconds`. Returns 0 with `out` set, or -1.
int ConnWithTime(Socket& out, int seconds, int attempts, const char* host, int port, const StopFlag* stop);
// The two-flag form: a missing yield flag gives -1.
int ConnWithTime(Socket& out, int seconds, int attempts, const char* host, int port, const StopFlag* stop,
                 const StopFlag* yield);

// The one-shot request's connect: a host name is looked up on a thread of its own (with its own
// copy of the name) and abandoned after `lookupLimitMs`; then 3 attempts of 5 polls of 1 s,
// watching the stop flag. The socket is blocking, without time-outs. Returns 0 or -1.
int ConnPolled(Socket& out, const char* host, int port, const StopFlag* stop, unsigned lookupLimitMs = 2500);

// Sends all `length` bytes on a connected socket (no SIGPIPE for a peer that has gone); false when
// the connection fails or closes first.
bool SendAll(int socket, const char* data, std::size_t length);

using RecvProgress = void (*)(int bytes, void* data);

// Receives up to `wanted` bytes while both flags are 0: each read takes all the socket holds (up to
// what is still wanted), and only when none is there does it wait, at most `seconds`, for more.
// The progress callback gets the count of each read. Returns the count received: fewer means
// time-out, a closed or failed connection ("Failed recv\n") or a raised flag. Missing buffer or
// flags give 0.
int RecvWithTime(int socket, char* buffer, int wanted, int flags, int seconds, const StopFlag* stop,
                 const StopFlag* yield, RecvProgress progress = nullptr, void* data = nullptr);

// Offset of the first / last occurrence of `pattern` in the NUL-terminated `text`, or -1.
int FindFirst(const char* text, const char* pattern);
int FindLast(const char* text, const char* pattern);
// Offset of the first occurrence wholly inside buffer[0, length), which need not be
// NUL-terminated, or -1.
int FindInBuffer(const char* buffer, const char* pattern, std::size_t length);

}  // namespace orvex
