// A scriptable HTTP server on 127.0.0.1 (port 0) for tests that need a misbehaving peer: replies
// split at chosen bytes with pauses between the pieces, truncated bodies, silent stalls, closed
// connections, redirect chains, odd headers, and a server that never accepts. It records the exact
// bytes of every request so a test can compare them with what the client should have sent.
//
//   FaultServer server;
//   server.Push(Reply::Whole(HttpResponse(301, {{"Location", server.Url("/b")}})));
//   server.SetHandler(ServeFile(content, /*honourRange=*/true));  // later connections
//   ... run the client against server.Url("/a") ...
//   EXPECT_EQ(server.Requests()[0], "GET /a HTTP/1.1\r\n...");
//
// Every connection is served on a thread of its own; the destructor cuts pauses and stalls short,
// closes everything and joins the threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvex::test {

// What the server sends on one connection once it has read the request.
struct Reply {
    struct Piece {
        std::string bytes;
        unsigned pauseBeforeMs = 0;
    };
    std::vector<Piece> pieces;  // sent in order; no pieces: close at once
    unsigned holdMs = 0;        // after the last piece, stay open and silent this long, then close
    bool readRequest = true;    // false: do not wait for the request before replying

    // All bytes in one send.
    static Reply Whole(std::string bytes);
    // The bytes in pieces that end at the given offsets (ascending), pauseMs before each later piece.
    static Reply Split(const std::string& bytes, const std::vector<std::size_t>& cuts, unsigned pauseMs = 0);
    // Only the first `keep` bytes, then close: a truncated answer.
    static Reply Truncated(const std::string& bytes, std::size_t keep);
    // The bytes, then silence for `ms` with the connection open.
    static Reply Stall(std::string bytes, unsigned ms);
    // Close without sending anything.
    static Reply Close();
};

using Header = std::pair<std::string, std::string>;

// "HTTP/1.1 <status> <reason>\r\n" + each "Name: value\r\n" + "\r\n" + body. Headers are written as
// given (any case, any length); no header is added.
std::string HttpResponse(int status, const std::vector<Header>& headers, const std::string& body = "");
// The same with "Content-Length: <body size>" appended to the headers.
std::string HttpResponseWithLength(int status, std::vector<Header> headers, const std::string& body);

// Decides the reply of a connection from its request bytes and its 0-based connection number.
using Handler = std::function<Reply(const std::string& request, int connection)>;

// Serves `content` for every request: with honourRange, a "Range: bytes=A-B" or "bytes=A-" request
// gets 206 with Content-Range; otherwise (or without a Range line) 200 with the whole content.
Handler ServeFile(std::string content, bool honourRange);

// The first and last byte of a request's "Range: bytes=A-B" (last -1 for "A-"); false without one.
bool RequestRange(const std::string& request, std::int64_t& first, std::int64_t& last);

class FaultServer {
public:
    enum class Mode { kServe, kNeverAccept };

    // kNeverAccept: a listening socket whose queue is full, so a connect never completes.
    explicit FaultServer(Mode mode = Mode::kServe);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string Url(const std::string& path) const;

    // Connections take the pushed replies in order; once they are used up, the handler decides,
    // and without a handler the connection is closed at once.
    void Push(Reply reply);
    void SetHandler(Handler handler);

    // The bytes each connection sent before its reply, in connection order: the header up to its
    // blank line, the body its Content-Length announces and whatever followed at once.
    std::vector<std::string> Requests() const;
    int Connections() const;
    // Waits until `count` connections have had their request read (a client that sends and
    // closes at once may be returned to before the server has read it). False on time-out.
    bool WaitForRequests(std::size_t count, unsigned timeoutMs = 5000) const;

private:
    void AcceptLoop();
    void Serve(int fd, int index);
    bool SleepMs(unsigned ms) const;  // false when the server is stopping

    Mode mode_;
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable requestRead_;
    std::size_t requestsRead_ = 0;
    std::vector<Reply> queue_;
    std::size_t next_ = 0;
    Handler handler_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace orvex::test
