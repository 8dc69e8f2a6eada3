// The plain HTTP client against the project's fault-injecting loopback server: exact request bytes,
// status and header parsing, redirects, range checks, oversized, split, truncated and silent replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "down/engine.h"
#include "down/http.h"
#include "down/net.h"
#include "tests/down/log_capture.h"
#include "tests/support/fault_server.h"

namespace orvex {
namespace {

using test::FaultServer;
using test::Handler;
using test::HttpResponse;
using test::HttpResponseWithLength;
using test::LogCapture;
using test::Reply;

// Short limits so that no test waits long: 1 s per connect attempt, 1 attempt.
constexpr int kSeconds = 1;
constexpr int kAttempts = 1;

// Expected request bytes are compared byte for byte, so these fixed lines must match what the
// engine writes exactly, including each line break.
const std::string kPlainPrefix = "Accept: */*\r\nAccept-Language: zh-cn\r\n";
const std::string kPlainAgent =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; Mozilla/4.0\r\n";
// The browser template's header lines that come before any Range line, the same in every browser
// GET below.
const std::string kBrowserAccept =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/xaml+xml, "
    "application/vnd.ms-xpsdocument, application/x-ms-xbap, application/x-ms-application, "
    "application/x-silverlight, application/x-shockwave-flash, application/msword, application/vnd.ms-excel, "
    "application/vnd.ms-powerpoint, */*\r\nAccept-Language: zh-cn\r\nAccept-Encoding: gzip, deflate\r\n";
const std::string kBrowserAgent =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; Mozilla/4.0 (compatible; MSIE 6.0; "
    "Windows NT "
    "5.1; SV1) ; .NET CLR 2.0.50727; .NET CLR 3.0.04506.30; .NET CLR 3.0.04506.648; .NET CLR 1.1.4322; "
    "CIBA)\r\n";

// The exact text SendGetPlain should write: a Range line, when any, sits between the Accept lines
// and the User-Agent line, and the text ends with three line breaks, one more than BrowserGet's.
std::string PlainGet(const std::string& path, const std::string& range, const std::string& host) {
    return "GET " + path + " HTTP/1.1\r\n" + kPlainPrefix + range + kPlainAgent + "Host: " + host +
           "\r\nConnection: Keep-Alive\r\n\r\n\r\n";
}

// The exact text of a browser GET; it also checks what HttpGetLength and HttpOpenRange send, with
// host passed as the bare host name.
std::string BrowserGet(const std::string& path, const std::string& range, const std::string& host) {
    return "GET " + path + " HTTP/1.1\r\n" + kBrowserAccept + range + kBrowserAgent + "Host: " + host +
           "\r\nConnection: Keep-Alive\r\n\r\n";
}

std::string JsonPost(const std::string& path, const std::string& extra, const std::string& host,
                     const std::string& body) {
    // Extra header text follows the request line directly. The declared length is the body's size
    // plus 2, counting the line break that follows the blank line: a 7-byte body declares 9, an
    // empty one 2.
    return "POST " + path + " HTTP/1.1\r\n" + extra +
           "Accept: */*\r\nContent-Type: application/json;charset=utf-8\r\nHost: " + host +
           "\r\nConnection: Keep-Alive\r\nContent-Length: " + std::to_string(body.size() + 2) +
           "\r\n\r\n\r\n" + body;
}

// Everything readable on fd right now.
std::string Drain(int fd) {
    // Reads until nothing arrives for 50 ms or the peer closes; the engine writes before Drain
    // runs, so a whole request is already waiting.
    std::string out;
    char buffer[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Zero (no data within 50 ms) and a poll error both end the read with what was gathered so
        // far.
        if (::poll(&p, 1, 50) <= 0) {
            return out;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the other end closed, below zero an error; either way the bytes so far are
        // returned.
        if (n <= 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// A connected local stream pair: the engine writes to fds[0] and the test reads fds[1], so request
// bytes are checked without a server.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// Count 0 means no Range line, -1 an open end ("bytes=0-"), any other count a last byte of start +
// count - 1, so 100 and 50 give 100-149.
TEST(RequestTextTest, GetTemplatesByteForByte) {
    struct Case {
        bool browser;
        std::int64_t start;
        std::int64_t count;
        std::string range;
    } cases[] = {
        {false, 0, 0, ""},
        {false, 0, -1, "Range: bytes=0-\r\n"},
        {false, 100, 50, "Range: bytes=100-149\r\n"},
        {true, 0, 0, ""},
        {true, 0, 204800, "Range: bytes=0-204799\r\n"},
        {true, 5000000000LL, 10, "Range: bytes=5000000000-5000000009\r\n"},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        // SendGetPlain takes an int count, so the plain rows are narrowed; the 5000000000 start is
        // sent only through the browser template, which takes 64-bit values.
        bool sent = c.browser
                        ? SendGetBrowser(pair.fds[0], "HOST", "/a/b.bin", c.start, c.count)
                        : SendGetPlain(pair.fds[0], "HOST", "/a/b.bin", c.start, static_cast<int>(c.count));
        // A send that fails would leave nothing to compare, so the case stops here.
        ASSERT_TRUE(sent);
        const std::string expected =
            c.browser ? BrowserGet("/a/b.bin", c.range, "HOST") : PlainGet("/a/b.bin", c.range, "HOST");
        EXPECT_EQ(Drain(pair.fds[1]), expected) << "browser " << c.browser << " start " << c.start;
    }
}

// SendPostJson returns 1 when the request went out and -1 when it is refused.
TEST(RequestTextTest, PostDeclaresBodyPlusTwoAndRefusesFullBuffers) {
    {
        SocketPair pair;
        // An empty body is still sent, declaring a length of 2.
        EXPECT_EQ(SendPostJson(pair.fds[0], "h", "/mobile/event", "", "", 0), 1);
        EXPECT_EQ(Drain(pair.fds[1]), JsonPost("/mobile/event", "", "h", ""));
    }
    {
        SocketPair pair;
        EXPECT_EQ(SendPostJson(pair.fds[0], "h", "/e", "{\"a\":1}", "token: xyz\r\n", 0), 1);
        const std::string bytes = Drain(pair.fds[1]);
        EXPECT_EQ(bytes, JsonPost("/e", "token: xyz\r\n", "h", "{\"a\":1}"));
        // The 7-byte body {"a":1} plus 2 gives the declared 9.
        EXPECT_NE(bytes.find("Content-Length: 9\r\n"), std::string::npos);
    }
    // Header and body of exactly 4096 bytes are refused and nothing is sent; 4095 go out.
    // The header's size with a four-digit declared length, as every body here has.
    const std::size_t header = JsonPost("/e", "", "h", std::string(1000, 'b')).size() - 1000;
    // Each total is reached exactly by sizing the body from the header's size; the assert below
    // confirms that the declared length kept four digits.
    for (std::size_t total : {std::size_t{4095}, std::size_t{4096}, std::size_t{5000}}) {
        std::string body(total - header, 'b');
        ASSERT_EQ(JsonPost("/e", "", "h", body).size(), total);
        SocketPair pair;
        const int result = SendPostJson(pair.fds[0], "h", "/e", body.c_str(), "", 0);
        // Below 4096 the request goes out whole; at 4096 and beyond the call returns -1 before
        // writing, so the reading end drains empty.
        if (total < 4096) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(Drain(pair.fds[1]).size(), total);
        } else {
            EXPECT_EQ(result, -1) << total;
            EXPECT_EQ(Drain(pair.fds[1]), "") << total;
        }
    }
}

// A 301 whose only header is the given Location.
Reply Redirect(const std::string& location) {
    return Reply::Whole(HttpResponse(301, {{"Location", location}}));
}

// Each row gives the Content-Length found, or -1, and the log lines in order. The rows show five
// tries before "no http 6" ends a failing call, each try leaving its own line or none: a followed
// redirect logs "Jmp", a lower-case length or a header cut short logs its numbered line.
TEST(HttpGetLengthTest, Cases) {
    const std::string padding(600, 'p');
    struct Case {
        const char* name;
        std::function<Handler(FaultServer&)> handler;
        std::int64_t length;
        std::vector<std::string> log;
    } cases[] = {
        {"200 with length",
         [](FaultServer&) {
             return [](const std::string&, int) {
                 return Reply::Whole(HttpResponse(200, {{"Content-Length", "1234567890123"}}));
             };
         },
         1234567890123LL,
         {}},
        {"301 five times",
         [](FaultServer& s) {
             // Every request is sent back to the same server, so redirects never end and the five
             // tries are used up.
             std::string self = s.Url("/again");
             return [self](const std::string&, int) { return Redirect(self); };
         },
         -1,
         {"Jmp\n", "Jmp\n", "Jmp\n", "Jmp\n", "Jmp\n", "no http 6\n"}},
        {"lower-case content-length",
         [](FaultServer&) {
             return [](const std::string&, int) {
                 // Only the lower-case name is sent; the expected -1 and five "no http 4" lines
                 // show the length is looked up by its name as written.
                 return Reply::Whole(HttpResponse(200, {{"content-length", "10"}}, "0123456789"));
             };
         },
         -1,
         {"no http 4\n", "no http 4\n", "no http 4\n", "no http 4\n", "no http 4\n", "no http 6\n"}},
        {"301 without Location, then 200",
         [](FaultServer&) {
             // n counts connections from 0: the first gets a 301 with no Location, every later one
             // a 200 with length 5.
             return [](const std::string&, int n) {
                 return n == 0 ? Reply::Whole(HttpResponse(301, {}))
                               : Reply::Whole(HttpResponse(200, {{"Content-Length", "5"}}));
             };
         },
         5,
         {"Jmp\n", "no http 2\n"}},
        {"not HTTP, then closed, then 404, then 200",
         [](FaultServer&) {
             // One reply per connection: a non-HTTP banner, a close with no answer, a 404, then
             // the 200 whose 77 is returned; only the first two leave log lines.
             return [](const std::string&, int n) {
                 switch (n) {
                     case 0:
                         return Reply::Whole("SSH-2.0-OpenSSH\r\n");
                     case 1:
                         return Reply::Close();
                     case 2:
                         return Reply::Whole(HttpResponse(404, {{"Content-Length", "9"}}));
                     default:
                         return Reply::Whole(HttpResponse(200, {{"Content-Length", "77"}}));
                 }
             };
         },
         77,
         {"no http 1\n", "recv error\n"}},
        {"302, 303 and 307 are not followed",
         [](FaultServer& s) {
             std::string target = s.Url("/there");
             // The codes cycle with the connection count (302, 303, 307, 302, ...); none is
             // followed, and only the closing "no http 6" line is logged.
             return [target](const std::string&, int n) {
                 const int codes[] = {302, 303, 307};
                 return Reply::Whole(
                     HttpResponse(codes[n % 3], {{"Location", target}, {"Content-Length", "3"}}, "abc"));
             };
         },
         -1,
         {"no http 6\n"}},
        {"length after a 10,000-byte header line",
         [](FaultServer&) {
             return [](const std::string&, int) {
                 // The length comes after a 10,000-byte header line and is still found, so the
                 // header is read across more than one read.
                 return Reply::Whole(
                     HttpResponse(200, {{"X-Padding", std::string(10000, 'p')}, {"Content-Length", "42"}}));
             };
         },
         42,
         {}},
        {"header cut by close after the length",
         [](FaultServer&) {
             return [](const std::string&, int) {
                 // Truncated sends only the first 40 bytes and closes: the length line arrives,
                 // but the header never reaches its blank line, and the result is -1.
                 return Reply::Truncated(HttpResponse(200, {{"Content-Length", "42"}, {"X-After", "x"}}), 40);
             };
         },
         -1,
         {"no http 3\n", "no http 3\n", "no http 3\n", "no http 3\n", "no http 3\n", "no http 6\n"}},
        {"length after a long header within the first read",
         [padding](FaultServer&) {
             // The 600-byte padding keeps the whole header within one read.
             return [padding](const std::string&, int) {
                 return Reply::Whole(HttpResponse(200, {{"X-Padding", padding}, {"Content-Length", "42"}}));
             };
         },
         42,
         {}},
    };
    for (const Case& c : cases) {
        FaultServer server;
        // The handler is built once the server exists, so a row can point redirects at the
        // server's own URL.
        server.SetHandler(c.handler(server));
        // LogCapture collects the engine's log lines for this call only, in the order they were
        // written.
        LogCapture log;
        // Zero means no stop was asked for.
        StopFlag stop{0};
        EXPECT_EQ(HttpGetLength(server.Url("/f.bin").c_str(), &stop, kSeconds, kAttempts), c.length)
            << c.name;
        EXPECT_EQ(log.Messages(), c.log) << c.name;
    }
}

TEST(HttpGetLengthTest, RequestBytesFollowTheRedirectAndHostCarriesNoPort) {
    FaultServer server;
    // Queued replies go to connections in order: the redirect to the first, the 200 to the second.
    server.Push(Redirect(server.Url("/new/place.bin")));
    server.Push(Reply::Whole(HttpResponse(200, {{"Content-Length", "9"}})));
    StopFlag stop{0};
    EXPECT_EQ(HttpGetLength(server.Url("/old.bin").c_str(), &stop, kSeconds, kAttempts), 9);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], BrowserGet("/old.bin", "", "127.0.0.1"));
    EXPECT_EQ(requests[1], BrowserGet("/new/place.bin", "", "127.0.0.1"));
}

TEST(HttpGetLengthTest, UnsplittableOrUnreachable) {
    StopFlag stop{0};
    {
        LogCapture log;
        // A URL with no path after the host fails to split, logging one line with no connection
        // made.
        EXPECT_EQ(HttpGetLength("http://no-path", &stop, kSeconds, kAttempts), -1);
        EXPECT_EQ(log.Messages(), std::vector<std::string>{"SplitUrl error\n"});
    }
    {
        // The server never accepts, so the single 1 s connect attempt runs out and the call logs
        // its two timeout lines and then the connect failure.
        FaultServer silent(FaultServer::Mode::kNeverAccept);
        LogCapture log;
        EXPECT_EQ(HttpGetLength(silent.Url("/x").c_str(), &stop, kSeconds, kAttempts), -1);
        EXPECT_EQ(log.Messages(),
                  (std::vector<std::string>{"超时：0次\n", "超时退出!\n", "Http ConnWithTime error\n"}));
    }
}

// reply builds the server's answer from the file's bytes; firstBody is what HttpOpenRange should
// hand back with the open socket, and failLine the single log line expected when it fails.
struct RangeCase {
    const char* name;
    std::function<Reply(const std::string& file)> reply;
    std::int64_t start;
    std::int64_t count;
    bool ok;
    std::string firstBody;
    std::string failLine;
};

TEST(HttpOpenRangeTest, AcceptsOnlyAnswersThatCarryTheRange) {
    std::string file(1000, '\0');
    // Letters a to z repeating, so any slice shows by its bytes where in the file it came from.
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<char>('a' + i % 26);
    }
    const std::string longHeader(700, 'h');
    // A 206 whose Content-Range reads a-b/total, with the body f[a..b], e.g. 100, 199 and 1000
    // give bytes 100 to 199.
    auto partial = [](const std::string& f, std::int64_t a, std::int64_t b, std::size_t total) {
        return HttpResponseWithLength(
            206,
            {{"Content-Range",
              "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(total)}},
            f.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a + 1)));
    };
    const RangeCase cases[] = {
        {"206 matching", [&](const std::string& f) { return Reply::Whole(partial(f, 100, 199, 1000)); }, 100,
         100, true, file.substr(100, 100), ""},
        {"206 lower-case content-range",
         [&](const std::string& f) {
             // Unlike Content-Length in HttpGetLength, a lower-case content-range is accepted.
             return Reply::Whole(
                 HttpResponse(206, {{"content-range", "bytes 100-199/1000"}}, f.substr(100, 100)));
         },
         100, 100, true, file.substr(100, 100), ""},
        {"206 header split before the blank line beyond 512 bytes",
         [&](const std::string& f) {
             std::string bytes = HttpResponse(
                 206, {{"X-Long", longHeader}, {"Content-Range", "bytes 0-99/1000"}}, f.substr(0, 100));
             // The cut at byte 300 falls inside the 700-byte X-Long line, so the first read ends
             // well before the blank line and the rest comes 50 ms later.
             return Reply::Split(bytes, {300}, 50);
         },
         0, 100, true, file.substr(0, 100), ""},
        {"header longer than 1536 bytes",
         [&](const std::string& f) {
             // A header line of 1600 bytes still opens the range.
             return Reply::Whole(
                 HttpResponse(206, {{"X-Long", std::string(1600, 'h')}, {"Content-Range", "bytes 0-9/1000"}},
                              f.substr(0, 10)));
         },
         0, 10, true, file.substr(0, 10), ""},
        {"header cut by close",
         [&](const std::string&) {
             // Cut at 30 bytes the header never completes, which logs "http head fail1".
             return Reply::Truncated(HttpResponse(206, {{"Content-Range", "bytes 0-9/1000"}}), 30);
         },
         0, 10, false, "", "http head fail1"},
        {"206 for another range", [&](const std::string& f) { return Reply::Whole(partial(f, 0, 99, 1000)); },
         100, 100, false, "", "http range fail"},
        {"206 without Content-Range",
         [&](const std::string& f) {
             return Reply::Whole(HttpResponseWithLength(206, {}, f.substr(100, 100)));
         },
         100, 100, false, "", "http range fail"},
        {"206 sending more than asked",
         [&](const std::string& f) { return Reply::Whole(partial(f, 100, 199, 1000) + "EXTRA"); }, 100, 100,
         true, file.substr(100, 100), ""},
        {"range ignored, block in the middle",
         [&](const std::string& f) { return Reply::Whole(HttpResponseWithLength(200, {}, f)); }, 100, 100,
         false, "", "http range fail"},
        // The whole file's first bytes are that block's bytes.
        {"range ignored, block from 0 shorter than the file",
         [&](const std::string& f) { return Reply::Whole(HttpResponseWithLength(200, {}, f)); }, 0, 100, true,
         file.substr(0, 100), ""},
        {"range ignored, block is the whole file",
         [&](const std::string& f) { return Reply::Whole(HttpResponseWithLength(200, {}, f)); }, 0, 1000,
         true, file.substr(0, 400), ""},
        {"302",
         [&](const std::string&) {
             // A 302 is not followed here; it fails as "http ack fail".
             return Reply::Whole(HttpResponse(302, {{"Location", "http://x/y"}}));
         },
         0, 10, false, "", "http ack fail"},
        {"not HTTP", [&](const std::string&) { return Reply::Whole("garbage garbage garbage"); }, 0, 10,
         false, "", "http ack fail"},
        {"closed", [&](const std::string&) { return Reply::Close(); }, 0, 10, false, "", "http ack fail"},
    };
    for (const RangeCase& c : cases) {
        FaultServer server;
        Reply reply = c.reply(file);
        // This row is sent in two pieces so the expected firstBody is what came with the header.
        if (std::string(c.name) == "range ignored, block is the whole file") {
            // The header and the first 400 body bytes arrive together; the rest comes later.
            const std::string bytes = reply.pieces[0].bytes;
            // The body is the whole 1000-byte file, so cutting 600 bytes before the end leaves the
            // header and the first 400 body bytes in one piece, the rest coming 100 ms later.
            reply = Reply::Split(bytes, {bytes.size() - 600}, 100);
        }
        server.Push(reply);
        LogCapture log;
        StopFlag stop{0};
        StopFlag yield{0};
        HttpSource source{"127.0.0.1", server.Port(), "/f.bin"};
        Socket socket;
        // Starts as "stale" so that a success must overwrite it.
        std::string firstBody = "stale";
        const int result =
            HttpOpenRange(source, c.start, c.count, &stop, &yield, socket, firstBody, kSeconds, kAttempts);
        // Bytes other than those asked for have a result of their own: the mirror cannot serve them.
        const int failure = std::string(c.failLine) == "http range fail" ? kOpenRangeIgnored : -1;
        // Success is 0; an answer carrying other bytes gives kOpenRangeIgnored; any other failure
        // gives -1.
        EXPECT_EQ(result, c.ok ? 0 : failure) << c.name;
        // The socket is left open only on success, ready for the rest of the body.
        EXPECT_EQ(socket.IsOpen(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(firstBody, c.firstBody) << c.name;
            // A success leaves nothing in the log.
            EXPECT_TRUE(log.Messages().empty()) << c.name;
        } else {
            EXPECT_EQ(log.Messages(), std::vector<std::string>{c.failLine}) << c.name;
        }
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        // Exactly one request per case, asking for start to start + count - 1, e.g. 100 and 100
        // give bytes=100-199.
        EXPECT_EQ(requests[0], BrowserGet("/f.bin",
                                          "Range: bytes=" + std::to_string(c.start) + "-" +
                                              std::to_string(c.start + c.count - 1) + "\r\n",
                                          "127.0.0.1"))
            << c.name;
    }
}

TEST(HttpOpenRangeTest, FollowsOneRedirectAndKeepsTheNewSource) {
    FaultServer server;
    FaultServer mirror;
    server.Push(Redirect("http://127.0.0.1:" + std::to_string(mirror.Port()) + "/moved/f.bin"));
    // Serves 500 bytes of 'm' from the mirror.
    mirror.SetHandler(test::ServeFile(std::string(500, 'm'), true));
    LogCapture log;
    StopFlag stop{0};
    StopFlag yield{0};
    HttpSource source{"127.0.0.1", server.Port(), "/f.bin"};
    Socket socket;
    std::string firstBody;
    // A range of 10 and 20 asks the mirror for bytes=10-29, and the first body holds those 20
    // bytes.
    ASSERT_EQ(HttpOpenRange(source, 10, 20, &stop, &yield, socket, firstBody, kSeconds, kAttempts), 0);
    EXPECT_EQ(firstBody, std::string(20, 'm'));
    // The source is changed in place to the mirror's port and path, so later calls on it go
    // straight to the mirror.
    EXPECT_EQ(source.port, mirror.Port());
    EXPECT_EQ(source.path, "/moved/f.bin");
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Jmp\n"});
    ASSERT_EQ(mirror.Requests().size(), 1u);
    EXPECT_EQ(mirror.Requests()[0], BrowserGet("/moved/f.bin", "Range: bytes=10-29\r\n", "127.0.0.1"));
}

// Only a plain-HTTP target is followed; any other fails the attempt and leaves the source alone.
TEST(HttpOpenRangeTest, RedirectToAnotherSchemeFailsAndKeepsTheSource) {
    for (const std::string target :
         {"https://127.0.0.1:1/f.bin", "ftp://127.0.0.1/f.bin", "/relative/f.bin"}) {
        FaultServer server;
        server.Push(Redirect(target));
        LogCapture log;
        StopFlag stop{0};
        StopFlag yield{0};
        HttpSource source{"127.0.0.1", server.Port(), "/f.bin"};
        Socket socket;
        std::string firstBody;
        // Each of these targets fails the attempt with -1 after one "Jmp" line.
        EXPECT_EQ(HttpOpenRange(source, 0, 10, &stop, &yield, socket, firstBody, kSeconds, kAttempts), -1)
            << target;
        // Host, port and path all stay as they were before the redirect.
        EXPECT_EQ(source.host, "127.0.0.1") << target;
        EXPECT_EQ(source.port, server.Port()) << target;
        EXPECT_EQ(source.path, "/f.bin") << target;
        EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Jmp\n", "http ack fail"})) << target;
    }
}

TEST(HttpOpenRangeTest, SecondRedirectFails) {
    FaultServer server;
    // Every request is sent back to the same server, so the redirect after the first one is a
    // second.
    server.SetHandler([&server](const std::string&, int) { return Redirect(server.Url("/loop")); });
    LogCapture log;
    StopFlag stop{0};
    StopFlag yield{0};
    HttpSource source{"127.0.0.1", server.Port(), "/f.bin"};
    Socket socket;
    std::string firstBody;
    EXPECT_EQ(HttpOpenRange(source, 0, 10, &stop, &yield, socket, firstBody, kSeconds, kAttempts), -1);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Jmp\n", "http ack fail"}));
    // Two connections exactly: the first redirect is followed, the second is not.
    EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpOpenRangeTest, UnreachableSourceLogsConnFail) {
    FaultServer silent(FaultServer::Mode::kNeverAccept);
    LogCapture log;
    StopFlag stop{0};
    StopFlag yield{0};
    HttpSource source{"127.0.0.1", silent.Port(), "/f.bin"};
    Socket socket;
    std::string firstBody;
    EXPECT_EQ(HttpOpenRange(source, 0, 10, &stop, &yield, socket, firstBody, kSeconds, kAttempts), -1);
    // Only the last line is checked; the timeout lines before it are not.
    EXPECT_EQ(log.Messages().back(), "conn fail");
}

TEST(HttpFetchTest, Cases) {
    const std::string small = "20240601\r\n";
    std::string large(5000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // i * 7 cut to a char gives a pattern that includes zero bytes, so the content is compared
        // as bytes, not as text.
        large[i] = static_cast<char>(i * 7);
    }
    struct Case {
        const char* name;
        std::function<void(FaultServer&)> script;
        std::size_t capacity;
        int result;
        std::string content;
    } cases[] = {
        {"small file", [&](FaultServer& s) { s.SetHandler(test::ServeFile(small, false)); }, 259, 1, small},
        {"body over many split pieces",
         [&](FaultServer& s) {
             s.SetHandler([&](const std::string&, int) {
                 // Cuts at 50, 700, 1500 and 4000 bytes, 20 ms apart: the header and the body each
                 // come in several pieces.
                 return Reply::Split(HttpResponseWithLength(200, {}, large), {50, 700, 1500, 4000}, 20);
             });
         },
         8192, 1, large},
        {"header beyond the first read",
         [&](FaultServer& s) {
             s.SetHandler([&](const std::string&, int) {
                 std::string bytes = HttpResponseWithLength(200, {{"X-Pad", std::string(1200, 'x')}}, small);
                 // Cut at 900 bytes, inside the 1200-byte X-Pad line, so the header needs a second
                 // read.
                 return Reply::Split(bytes, {900}, 50);
             });
         },
         259, 1, small},
        {"one redirect",
         [&](FaultServer& s) {
             std::string target = s.Url("/real");
             s.SetHandler([target, small](const std::string& request, int) {
                 // Requests for /real get the file; any other path is redirected there once.
                 return request.rfind("GET /real ", 0) == 0
                            ? Reply::Whole(HttpResponseWithLength(200, {}, small))
                            : Redirect(target);
             });
         },
         259, 1, small},
        {"short body is a failure",
         [&](FaultServer& s) {
             s.SetHandler([&](const std::string&, int) {
                 // 3000 of the bytes arrive and the connection closes: a body shorter than
                 // declared fails.
                 return Reply::Truncated(HttpResponseWithLength(200, {}, large), 3000);
             });
         },
         8192, 0, ""},
        {"body larger than the buffer", [&](FaultServer& s) { s.SetHandler(test::ServeFile(large, false)); },
         4999, 0, ""},
        {"404",
         [&](FaultServer& s) {
             // The queued 200 goes to the first connection and the handler's 404 to any after it;
             // the call still returns 0.
             s.Push(Reply::Whole(HttpResponseWithLength(200, {}, small)));
             s.SetHandler(
                 [](const std::string&, int) { return Reply::Whole(HttpResponseWithLength(404, {}, "")); });
         },
         259, 0, ""},
        {"unknown length",
         [&](FaultServer& s) {
             // A 200 with no Content-Length fails, even though the body arrives.
             s.SetHandler(
                 [&](const std::string&, int) { return Reply::Whole(HttpResponse(200, {}, small)); });
         },
         259, 0, ""},
    };
    for (const Case& c : cases) {
        FaultServer server;
        c.script(server);
        // One byte more than the capacity, all '#', shows any write past what the call may use.
        std::vector<char> buffer(c.capacity + 1, '#');
        // A value no case produces: on failure it must stay as it is.
        std::size_t length = 12345;
        LogCapture log;
        EXPECT_EQ(HttpFetch(server.Url("/version.dat").c_str(), buffer.data(), c.capacity, &length, kSeconds,
                            kSeconds, kAttempts),
                  c.result)
            << c.name;
        if (c.result == 1) {
            EXPECT_EQ(length, c.content.size()) << c.name;
            EXPECT_EQ(std::string(buffer.data(), length), c.content) << c.name;
            EXPECT_EQ(buffer[length], '#') << c.name;  // nothing written past the content
        } else {
            // A failed fetch changes neither the length nor any byte of the buffer.
            EXPECT_EQ(length, 12345u) << c.name;
            EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(c.capacity + 1, '#')) << c.name;
        }
    }
}

// Cuts after every `step` bytes of `bytes`.
std::vector<std::size_t> EveryNBytes(const std::string& bytes, std::size_t step) {
    // For a size of 10 and a step of 4 the cuts are 4 and 8; a step at or over the size gives
    // none, so Split sends one piece.
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < bytes.size(); at += step) {
        cuts.push_back(at);
    }
    return cuts;
}

// An answer's header read however it is cut into reads, up to its size limit, within the time
// limits of a read; the same replies through the release identifier's fetch, which reads two headers.
TEST(ReadAnswerHeadTest, HeaderAcrossReads) {
    const std::string body = "20240601\r\n";
    const std::string answer =
        HttpResponseWithLength(200, {{"Server", "nginx"}, {"X-Via", std::string(120, 'v')}}, body);
    // The header's size through its blank line.
    const std::size_t headerSize = answer.size() - body.size();
    // Pieces of one byte come about 10 ms apart: a short header stays well inside the time limit.
    const std::string shortAnswer = HttpResponseWithLength(200, {}, body);
    // A header exactly at the limit, blank line included, and one a byte over it.
    auto padded = [&](std::size_t headerBytes) {
        // The header size with an empty X-Pad value; padding fills the rest, so padded(n) yields a
        // header of exactly n bytes.
        const std::size_t fixed = HttpResponseWithLength(200, {{"X-Pad", ""}}, body).size() - body.size();
        return HttpResponseWithLength(200, {{"X-Pad", std::string(headerBytes - fixed, 'p')}}, body);
    };
    // The header exactly at the limit completes; the one a byte over gives kTooLong.
    const std::string atLimit = padded(kMaxAnswerHeader);
    const std::string overLimit = padded(kMaxAnswerHeader + 1);
    struct Case {
        const char* name;
        Reply reply;
        HeadResult result;
        std::size_t header;  // the header's length when complete
        // Rows that only end by a time limit skip HttpFetch, which would spend 2 s per try
        // waiting.
        bool fetch;          // also through HttpFetch (a header that never completes costs 2 s a try)
    } cases[] = {
        {"whole", Reply::Whole(answer), HeadResult::kComplete, headerSize, true},
        {"one byte at a time", Reply::Split(shortAnswer, EveryNBytes(shortAnswer, 1), 1),
         HeadResult::kComplete, shortAnswer.size() - body.size(), true},
        {"30 ms pieces", Reply::Split(answer, EveryNBytes(answer, 40), 30), HeadResult::kComplete, headerSize,
         true},
        {"at the size limit in 16 KiB pieces", Reply::Split(atLimit, EveryNBytes(atLimit, 16384), 10),
         HeadResult::kComplete, kMaxAnswerHeader, true},
        {"a byte over the size limit", Reply::Whole(overLimit), HeadResult::kTooLong, 0, true},
        {"no blank line in 100 KiB",
         Reply::Stall(std::string(answer.substr(0, 40)) + std::string(100000, 'x'), 3000),
         HeadResult::kTooLong, 0, false},
        {"cut by close", Reply::Truncated(answer, headerSize - 3), HeadResult::kClosed, 0, true},
        {"closed at once", Reply::Close(), HeadResult::kClosed, 0, true},
        {"silent after a part", Reply::Stall(answer.substr(0, 40), 3000), HeadResult::kTimedOut, 0, false},
        // Each piece comes within a read's limit, the whole would take 12 s.
        {"trickle past two read limits", Reply::Split(answer, EveryNBytes(answer, 5), 300),
         HeadResult::kTimedOut, 0, false},
        {"not HTTP, connection kept open", Reply::Stall("SSH-2.0-OpenSSH_9.2\r\n", 3000),
         HeadResult::kNotHttp, 0, true},
    };
    for (const Case& c : cases) {
        FaultServer server;
        // Every connection gets the row's reply, so the direct read and HttpFetch below see the
        // same bytes.
        server.SetHandler([&c](const std::string&, int) { return c.reply; });
        {
            StopFlag stop{0};
            Socket socket;
            // Connects and sends a browser GET by hand so ReadAnswerHead reads the answer
            // directly.
            ASSERT_EQ(ConnWithTime(socket, kSeconds, kAttempts, "127.0.0.1", server.Port(), &stop), 0)
                << c.name;
            ASSERT_TRUE(SendGetBrowser(socket.Get(), "127.0.0.1", "/version.dat", 0, 0)) << c.name;
            LogCapture log;
            std::string bytes = "stale";
            // A sentinel: a failure must set it to 0, a success to the header's length.
            std::size_t headerLength = 99;
            const auto started = std::chrono::steady_clock::now();
            // kSeconds is the time limit for one read.
            EXPECT_EQ(ReadAnswerHead(socket.Get(), kSeconds, bytes, headerLength), c.result) << c.name;
            // However the bytes come, the wait ends with the header's time limit (2 s here).
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6)) << c.name;
            if (c.result == HeadResult::kComplete) {
                std::string sent;
                for (const Reply::Piece& piece : c.reply.pieces) {
                    sent += piece.bytes;
                }
                EXPECT_EQ(headerLength, c.header) << c.name;
                ASSERT_LE(bytes.size(), sent.size()) << c.name;
                // The bytes returned may run past the header into the body, but are always a
                // prefix of what the server sent.
                EXPECT_EQ(bytes, sent.substr(0, bytes.size())) << c.name;
            } else {
                EXPECT_EQ(headerLength, 0u) << c.name;
            }
            // Only a header over the limit logs anything, and then this one line.
            const std::vector<std::string> tooLong{"answer header over 65536 bytes\n"};
            EXPECT_EQ(log.Messages(), c.result == HeadResult::kTooLong ? tooLong : std::vector<std::string>{})
                << c.name;
        }
        if (c.fetch) {
            // 260 bytes with a capacity of 259, as in HttpFetchTest.
            std::vector<char> buffer(260, '#');
            std::size_t length = 0;
            LogCapture quiet;
            // HttpFetch returns 1 only for replies whose header completes, and then the buffer
            // holds the body.
            EXPECT_EQ(HttpFetch(server.Url("/version.dat").c_str(), buffer.data(), buffer.size() - 1, &length,
                                kSeconds, kSeconds, kAttempts),
                      c.result == HeadResult::kComplete ? 1 : 0)
                << c.name;
            if (c.result == HeadResult::kComplete) {
                EXPECT_EQ(std::string(buffer.data(), length), body) << c.name;
            }
        }
    }
}

// A block connection's answer whose header passes the size limit fails the attempt like a header
// cut short; one that trickles in over several reads opens the range.
TEST(HttpOpenRangeTest, HeaderOverTheLimitFailsAndTrickledHeaderOpens) {
    const std::string part(100, 'r');
    const std::string fits = HttpResponseWithLength(206, {{"Content-Range", "bytes 0-99/1000"}}, part);
    // An X-Long value alone as long as the limit pushes the header past it.
    const std::string tooLong = HttpResponseWithLength(
        206, {{"X-Long", std::string(kMaxAnswerHeader, 'h')}, {"Content-Range", "bytes 0-99/1000"}}, part);
    struct Case {
        Reply reply;
        int result;
        std::vector<std::string> log;
    } cases[] = {
        {Reply::Split(fits, EveryNBytes(fits, 7), 30), 0, {}},
        {Reply::Whole(tooLong), -1, {"answer header over 65536 bytes\n", "http head fail1"}},
    };
    for (const Case& c : cases) {
        FaultServer server;
        server.Push(c.reply);
        LogCapture log;
        StopFlag stop{0};
        StopFlag yield{0};
        HttpSource source{"127.0.0.1", server.Port(), "/f.bin"};
        Socket socket;
        std::string firstBody;
        EXPECT_EQ(HttpOpenRange(source, 0, 100, &stop, &yield, socket, firstBody, kSeconds, kAttempts),
                  c.result);
        EXPECT_EQ(log.Messages(), c.log);
        if (c.result == 0) {
            // The body's first bytes came with the header's last read or not at all.
            EXPECT_EQ(firstBody, part.substr(0, firstBody.size()));
        }
    }
}

TEST(HttpFetchTest, OnlyPlainHttp) {
    char buffer[16];
    std::size_t length = 0;
    EXPECT_EQ(HttpFetch("https://127.0.0.1/x", buffer, sizeof buffer, &length, kSeconds, kSeconds, kAttempts),
              0);
    EXPECT_EQ(HttpFetch("ftp://127.0.0.1/x", buffer, sizeof buffer, &length, kSeconds, kSeconds, kAttempts),
              0);
}

TEST(SendRequestTest, PostAndGetBytes) {
    FaultServer server;
    // The first connection gets a 200, the second is closed without an answer.
    server.Push(Reply::Whole(HttpResponseWithLength(200, {}, "{}")));
    server.Push(Reply::Close());
    StopFlag stop{0};
    const std::string url = server.Url("/mobile/event");
    // Mode 0 sends a JSON POST with the extra header text and this body.
    EXPECT_TRUE(SendRequest(url.c_str(), "token: abc.def\r\n", &stop, 0, "{\"event\":3}", 2500, 1));
    // Mode 1 sends a plain GET without the extra header; a close with no answer still gives true.
    EXPECT_TRUE(SendRequest(url.c_str(), "ignored: x\r\n", &stop, 1, "", 2500, 1));
    // The requests are read only once the server has recorded both.
    ASSERT_TRUE(server.WaitForRequests(2));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], JsonPost("/mobile/event", "token: abc.def\r\n", "127.0.0.1", "{\"event\":3}"));
    EXPECT_EQ(requests[1], PlainGet("/mobile/event", "", "127.0.0.1"));
}

TEST(SendRequestTest, FailuresAreNotReportedExceptAnUnsplittableUrl) {
    StopFlag stop{0};
    // A URL with no path is the only case here that returns false.
    EXPECT_FALSE(SendRequest("http://nopath", "", &stop, 0, "{}", 2500, 1));
    {
        // A silent server costs one answer time limit; the request was still sent whole.
        FaultServer silent;
        // Nothing is sent back for 3 s, longer than the 2500 answer limit passed below.
        silent.Push(Reply::Stall("", 3000));
        EXPECT_TRUE(SendRequest(silent.Url("/e").c_str(), "", &stop, 0, "{}", 2500, 1));
        ASSERT_TRUE(silent.WaitForRequests(1));
        EXPECT_EQ(silent.Requests().at(0), JsonPost("/e", "", "127.0.0.1", "{}"));
    }
    {
        // Too long to send: the connection is made but nothing goes out.
        FaultServer server;
        // A 4096-byte body puts the request over the size SendPostJson accepts.
        const std::string body(4096, 'b');
        EXPECT_TRUE(SendRequest(server.Url("/e").c_str(), "", &stop, 0, body.c_str(), 2500, 1));
        ASSERT_TRUE(server.WaitForRequests(1));
        // The connection was made, and the server records it as an empty request.
        EXPECT_EQ(server.Requests().at(0), "");
    }
    int port = 0;
    {
        FaultServer gone;
        // The server is destroyed at the end of this block, so nothing listens on the port
        // afterward.
        port = gone.Port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/e";
    // Even a refused connection gives true.
    EXPECT_TRUE(SendRequest(url.c_str(), "", &stop, 1, "", 2500, 1));
}

// JudgeProtocol takes URLs separated by line breaks and adds up their lengths: 100 + 23 = 123.
TEST(JudgeProtocolTest, SumsLengthsByScheme) {
    FaultServer a;
    FaultServer b;
    a.SetHandler([](const std::string&, int) {
        return Reply::Whole(HttpResponse(200, {{"Content-Length", "100"}}));
    });
    b.SetHandler([](const std::string&, int) {
        return Reply::Whole(HttpResponse(200, {{"Content-Length", "23"}}));
    });
    StopFlag stop{0};
    const std::string both = a.Url("/x") + "\r\n" + b.Url("/y") + "\r\n";
    EXPECT_EQ(JudgeProtocol(both.c_str(), &stop), 123);
    EXPECT_EQ(JudgeProtocol(a.Url("/x").c_str(), &stop), 100);
    {
        LogCapture log;
        // A scheme it does not know gives 0 and one log line.
        EXPECT_EQ(JudgeProtocol("ftps://host/x\r\n", &stop), 0);
        EXPECT_EQ(log.Messages(), std::vector<std::string>{"JudgeProtocol null\n"});
    }
    // With the network marked not ready the call gives -1 before asking the server.
    SetNetworkReady(false);
    EXPECT_EQ(JudgeProtocol(a.Url("/x").c_str(), &stop), -1);
    // Restores the ready state for the tests that follow.
    SetNetworkReady(true);
}

}  // namespace
}  // namespace orvex
