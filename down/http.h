// The engine's own HTTP/1.1 client: fixed request texts, one request per connection, a small
// response parser (case-sensitive "Location: " and "Content-Length: "), one followed 301.
#pragma once

#ifndef ORVEX_DOWN_INTERNAL
#error "engine-private header: include a header from down/include/"
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include "down/include/nn_net.h"  // HttpFetch, SendRequest
#include "down/net.h"

namespace orvex {

// Request texts, sent with one send() each. count 0 sends no Range line; for SendGetPlain count -1
// asks for "bytes=0-". Return false when the request does not fit 4095 bytes or the send fails.
bool SendGetPlain(int socket, const char* host, const char* path, std::int64_t start, std::int32_t count);
bool SendGetBrowser(int socket, const char* host, const char* path, std::int64_t start, std::int64_t count);
// Declares Content-Length body + 2 (the template's extra "\r\n"). Returns -1 and sends nothing when
// header and body reach 4096 bytes; otherwise reads the answer once (at most 1023 bytes, waiting at
// most answerSeconds) and discards it; returns 1.
int SendPostJson(int socket, const char* host, const char* path, const char* body, const char* extraHeader,
                 int answerSeconds = kPostAnswerSeconds);

// The longest answer header read, blank line included: a longer one fails the answer.
inline constexpr std::size_t kMaxAnswerHeader = 64 * 1024;

enum class HeadResult {
    kComplete,  // the header up to its blank line arrived
    kNotHttp,   // the first bytes are not "HTTP/": no header will follow
    kClosed,    // the connection closed or failed before the blank line
    kTimedOut,  // a read waited `seconds`, or the whole header 2 x `seconds`
    kTooLong,   // no blank line within kMaxAnswerHeader bytes (logged)
};

// Reads an answer's header from a connected socket over as many reads as it takes. No read waits
// longer than `seconds`, and the whole header no longer than two such waits. `bytes` receives
// everything read: the header (its first `headerLength` bytes, blank line included, once complete)
// and whatever part of the body came with its last read.
HeadResult ReadAnswerHead(int socket, int seconds, std::string& bytes, std::size_t& headerLength);

// Where a block connection fetches from; a followed 301 rewrites it for the rest of the block.
struct HttpSource {
    std::string host;
    int port = 80;
    std::string path;
};

// HttpOpenRange's result for a 2xx answer that does not carry the bytes asked for (a mirror that
// ignores Range): the mirror cannot serve this range however often it is asked.
inline constexpr int kOpenRangeIgnored = -2;

// Opens the response to a ranged browser GET of [start, start + count): connects (seconds,
// attempts, both flags), follows one 301 to a plain-HTTP target (any other target fails the attempt
// and leaves `source` as it was), and accepts a 2xx answer only when it carries the range: 206 whose
// Content-Range starts at `start` and ends inside the range, or 200 for a request from 0 whose
// Content-Length is at least count (the whole file, of which the caller takes count bytes). On
// success returns 0 with the open socket in `out` and the body bytes that came with the header
// (never more than count) in `firstBody`; otherwise kOpenRangeIgnored ("http range fail") or -1 with
// a log line ("conn fail", "http ack fail", "http head fail1" for a header cut short, too long or
// too slow).
int HttpOpenRange(HttpSource& source, std::int64_t start, std::int64_t count, const StopFlag* stop,
                  const StopFlag* yield, Socket& out, std::string& firstBody, int seconds = 8,
                  int attempts = 15);

// The remote length from "Content-Length: " of a browser GET, in at most 5 attempts (a 301 target
// becomes the next attempt's URL; an answer whose header does not arrive whole is a failed
// attempt); -1 when unknown.
std::int64_t HttpGetLength(const char* url, const StopFlag* stop, int seconds = 10, int attempts = 15);

// The summed length of the "\r\n"-separated URLs, each queried by its scheme; a failed query adds
// -1. -1 when the engine did not start.
std::int64_t JudgeProtocol(const char* urlList, const StopFlag* stop);

}  // namespace orvex
