// URL parsing, target folders and the time-limited connect and receive primitives, against real
// loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "down/net.h"
#include "tests/down/log_capture.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using test::FaultServer;
using test::LogCapture;
using test::Reply;
using Clock = std::chrono::steady_clock;

// Uses the steady clock so changes to the wall clock cannot skew a measurement, and returns
// fractional seconds, so a 350 ms run reads as 0.35 and compares directly with the limits below.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A loopback port that nothing listens on.
int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, so bind asks the kernel for any free loopback port,
    // and getsockname then reports which one it picked.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    // The socket is already closed by this point, so nothing listens on the returned port and a
    // connect to it is refused rather than left waiting.
    return ntohs(sa.sin_port);
}

// Raises a flag after a delay, on a thread of its own.
class DelayedRaise {
public:
    // The flag is captured by reference, so it must outlive this object; every test declares its
    // flag before the DelayedRaise that raises it.
    DelayedRaise(StopFlag& flag, int ms)
        : thread_([&flag, ms] {
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              flag.store(1);
          }) {}
    // Joining here makes leaving the enclosing block wait until the flag has been raised, so the
    // time a test measures after the block includes the whole delay.
    ~DelayedRaise() { thread_.join(); }

private:
    std::thread thread_;
};

TEST(UrlSchemeTest, RecognisesSchemesInAnyCaseWithExactSeparator) {
    struct Case {
        const char* url;
        int scheme;
    } cases[] = {
        {"http://host/a", kSchemeHttp},   {"HTTP://HOST/A", kSchemeHttp},
        {"hTtP://h/", kSchemeHttp},       {"ftp://host/a", kSchemeFtp},
        {"FtP://h/a", kSchemeFtp},        {"https://host/x.pkd", kSchemeHttps},
        {"Https://host/x", kSchemeHttps}, {"ftps://host/x", kSchemeOther},
        {"http:/host/a", kSchemeOther},   {"http:://host", kSchemeOther},
        {"httpx://host/", kSchemeOther},  {"", kSchemeOther},
        {"file:///etc", kSchemeOther},    {"http", kSchemeOther},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UrlScheme(c.url), c.scheme) << c.url;
    }
    // A null URL is answered with kSchemeOther instead of being read.
    EXPECT_EQ(UrlScheme(nullptr), kSchemeOther);
}

TEST(SplitHttpUrlTest, SplitsAfterSevenCharacters) {
    struct Case {
        std::string url;
        int result;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"HTTP://HOST:8080/a/b.bin", 1, "HOST", 8080, "/a/b.bin"},
        {"http://host/a/b.bin", 1, "host", 80, "/a/b.bin"},
        {"http://host/", 1, "host", 80, "/"},
        {"http://10.0.0.1:81/x?y=1", 1, "10.0.0.1", 81, "/x?y=1"},
        // HTTPS: the seven skipped characters ("https:/") leave the second slash, so the host moves
        // into the path and "https:/" + path gives the URL back.
        {"https://HOST/x.pkd", 1, "", 80, "/HOST/x.pkd"},
        {"http://host:65535/x", 1, "host", 65535, "/x"},
        {"http://host:1/x", 1, "host", 1, "/x"},
        // Ports are digits only, 1 to 65535: nothing is wrapped or half-read.
        {"http://host:1234567/x", -1, "", 0, ""},
        {"http://host:99999/x", -1, "", 0, ""},
        {"http://host:65536/x", -1, "", 0, ""},
        {"http://host:0/x", -1, "", 0, ""},
        {"http://host:/x", -1, "", 0, ""},
        {"http://host:80a/x", -1, "", 0, ""},
        {"http://host:-80/x", -1, "", 0, ""},
        {"http://host: 80/x", -1, "", 0, ""},
        {"http://host", -1, "", 0, ""},
        {"http://host:12345678/x", -1, "", 0, ""},
        {"http:/", -1, "", 0, ""},
        {"http://" + std::string(1024, 'h') + "/x", -1, "", 0, ""},
        {"http://h" + std::string(1024, '/'), -1, "", 0, ""},
        {"http://h/" + std::string(2040, 'p'), -1, "", 0, ""},
    };
    for (const Case& c : cases) {
        // The sentinel shows that a successful split overwrites the host, as with the empty host
        // in the HTTPS case.
        std::string host = "unchanged";
        std::string path;
        int port = 0;
        // ASSERT stops at the first wrong result, since comparing the parts of a failed split
        // would mean nothing.
        ASSERT_EQ(SplitHttpUrl(c.url.c_str(), host, port, path), c.result) << c.url;
        if (c.result == 1) {
            EXPECT_EQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_EQ(path, c.path) << c.url;
        }
    }
}

TEST(JudgeDirTest, CreatesEveryMissingLevelWithEitherSeparator) {
    test::TempDir dir;
    const std::string mixed = dir.path() + "games\\new/sub";
    // Backslashes count as separators, so "games\\new/sub" makes the three nested directories that
    // the stat below finds under forward slashes.
    ASSERT_TRUE(JudgeDir(mixed.c_str()));
    struct stat st {};
    EXPECT_EQ(::stat((dir.path() + "games/new/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Existing levels and a trailing separator are fine.
    EXPECT_TRUE(JudgeDir((dir.path() + "games/new/").c_str()));
    // The trailing backslash still ends the last level, so "other" is created as a directory.
    EXPECT_TRUE(JudgeDir((dir.path() + "games\\new\\other\\").c_str()));
    EXPECT_EQ(::stat((dir.path() + "games/new/other").c_str(), &st), 0);
}

TEST(JudgeDirTest, FailsWhenALevelCannotBeMade) {
    test::TempDir dir;
    // A regular file where a directory level should be makes creating its child fail.
    ASSERT_TRUE(test::WriteFile(dir / "file", "x"));
    EXPECT_FALSE(JudgeDir((dir.path() + "file/sub").c_str()));
    // A single 260-character level is refused, and so is a null path.
    EXPECT_FALSE(JudgeDir((dir.path() + std::string(260, 'd')).c_str()));
    EXPECT_FALSE(JudgeDir(nullptr));
}

TEST(FindTest, FirstLastAndBounded) {
    EXPECT_EQ(FindFirst("abcabc", "bc"), 1);
    EXPECT_EQ(FindLast("abcabc", "bc"), 4);
    EXPECT_EQ(FindFirst("abc", "x"), -1);
    EXPECT_EQ(FindLast("abc", "x"), -1);
    EXPECT_EQ(FindFirst(nullptr, "x"), -1);
    // The buffer need not end in NUL, and a match must lie wholly inside the length.
    const char raw[] = {'H', 'T', 'T', 'P', '/', '\0', 'x', '\r', '\n'};
    // The NUL at index 5 does not end the search. "\r\n" sits at 7 and 8, so a length of 8 leaves
    // only index 7 inside the buffer and finds nothing, and "HTTP/" needs 5 bytes, more than a
    // length of 4 allows.
    EXPECT_EQ(FindInBuffer(raw, "HTTP/", sizeof raw), 0);
    EXPECT_EQ(FindInBuffer(raw, "\r\n", sizeof raw), 7);
    EXPECT_EQ(FindInBuffer(raw, "\r\n", 8), -1);
    EXPECT_EQ(FindInBuffer(raw, "HTTP/", 4), -1);
}

TEST(ConnWithTimeTest, ConnectsBlockingWithTimeouts) {
    FaultServer server;
    LogCapture log;
    StopFlag stop{0};
    StopFlag yield{0};
    Socket s;
    ASSERT_EQ(ConnWithTime(s, 1, 3, "127.0.0.1", server.Port(), &stop, &yield), 0);
    ASSERT_TRUE(s.IsOpen());
    // After a successful connect the socket is left in blocking mode, with its receive timeout set
    // to the first argument, 1 s, and the connect itself logs nothing.
    EXPECT_EQ(::fcntl(s.Get(), F_GETFL) & O_NONBLOCK, 0);
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_TRUE(log.Messages().empty());
    Socket byName;
    // A host name resolves as well as a dotted address, and the yield flag can be left out.
    EXPECT_EQ(ConnWithTime(byName, 1, 1, "localhost", server.Port(), &stop), 0);
}

TEST(ConnWithTimeTest, RejectsMissingInputsAtOnce) {
    StopFlag stop{0};
    Socket s;
    EXPECT_EQ(ConnWithTime(s, 1, 1, "", 80, &stop), -1);
    EXPECT_EQ(ConnWithTime(s, 1, 1, nullptr, 80, &stop), -1);
    // A null stop flag, or an explicit null yield unlike the omitted one above, is refused before
    // any socket is opened, so s stays closed.
    EXPECT_EQ(ConnWithTime(s, 1, 1, "127.0.0.1", 80, nullptr), -1);
    EXPECT_EQ(ConnWithTime(s, 1, 1, "127.0.0.1", 80, &stop, nullptr), -1);
    EXPECT_FALSE(s.IsOpen());
}

// A refusal is known at once: every attempt ends then, a short pause apart, and the attempts and
// their lines stay as they were. Fifteen attempts of 8 s cost seconds, not two minutes.
TEST(ConnWithTimeTest, RefusedAttemptsEndAtOnceAndLogEachAttempt) {
    const int port = ClosedPort();
    LogCapture log;
    StopFlag stop{0};
    Socket s;
    const auto start = Clock::now();
    EXPECT_EQ(ConnWithTime(s, 8, 15, "127.0.0.1", port, &stop), -1);
    const double took = SecondsSince(start);
    // Staying under 8 s shows that no refused attempt waited out its limit, and 14 gaps of at
    // least 0.25 s, which is 3.5 s, show that the 15 attempts are still paced.
    EXPECT_LT(took, 8.0) << "shorter than one attempt's limit";
    EXPECT_GE(took, 14 * 0.25) << "the attempts are still spaced";
    std::vector<std::string> expected;
    // Each attempt logs one line numbered from 0 to 14, followed by one final line, and Messages
    // strips the 16-character time prefix so the lines can be compared exactly.
    for (int i = 0; i < 15; ++i) {
        expected.push_back("超时：" + std::to_string(i) + "次\n");
    }
    expected.push_back("超时退出!\n");
    EXPECT_EQ(log.Messages(), expected);
}

TEST(ConnWithTimeTest, AStopEndsTheRefusedAttemptsPause) {
    const int port = ClosedPort();
    StopFlag stop{0};
    Socket s;
    const auto start = Clock::now();
    {
        DelayedRaise raise(stop, 400);
        // Paced at 0.25 s or more, 1000 refused attempts would take over 250 s. The stop raised at
        // 400 ms must end the pause, and the block joins the raising thread before the time is
        // read.
        EXPECT_EQ(ConnWithTime(s, 8, 1000, "127.0.0.1", port, &stop), -1);
    }
    EXPECT_LT(SecondsSince(start), 3.0);
}

TEST(ConnWithTimeTest, UnansweredConnectTimesOut) {
    // The server never accepts, so the connect gets no answer and one attempt of 1 s runs out,
    // leaving its attempt line and the final line.
    FaultServer silent(FaultServer::Mode::kNeverAccept);
    LogCapture log;
    StopFlag stop{0};
    Socket s;
    EXPECT_EQ(ConnWithTime(s, 1, 1, "127.0.0.1", silent.Port(), &stop), -1);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"超时：0次\n", "超时退出!\n"}));
}

TEST(ConnWithTimeTest, RaisedFlagEndsTheWaitEarly) {
    FaultServer silent(FaultServer::Mode::kNeverAccept);
    for (bool useYield : {false, true}) {
        StopFlag stop{0};
        StopFlag yield{0};
        Socket s;
        const auto start = Clock::now();
        {
            // Each of the two flags, raised at 200 ms, must end a wait whose single attempt would
            // last 8 s, so the limit of 7 s tells the two apart. A failed connect leaves the
            // socket closed.
            DelayedRaise raise(useYield ? yield : stop, 200);
            EXPECT_EQ(ConnWithTime(s, 8, 15, "127.0.0.1", silent.Port(), &stop, &yield), -1);
        }
        EXPECT_LT(SecondsSince(start), 7.0) << "yield " << useYield;
        EXPECT_FALSE(s.IsOpen());
    }
}

TEST(ConnPolledTest, ConnectsAndFailsOnRefusal) {
    FaultServer server;
    StopFlag stop{0};
    Socket s;
    ASSERT_EQ(ConnPolled(s, "127.0.0.1", server.Port(), &stop), 0);
    EXPECT_EQ(::fcntl(s.Get(), F_GETFL) & O_NONBLOCK, 0);
    Socket refused;
    EXPECT_EQ(ConnPolled(refused, "127.0.0.1", ClosedPort(), &stop), -1);
    StopFlag raised{1};
    Socket stopped;
    // A stop flag that is already raised fails the connect even to a listening server.
    EXPECT_EQ(ConnPolled(stopped, "127.0.0.1", server.Port(), &raised), -1);
}

TEST(ConnPolledTest, LooksNamesUpOnItsOwnThreadAndAbandonsSlowLookups) {
    FaultServer server;
    StopFlag stop{0};
    std::atomic<int> lookupsDone{0};
    // The replacement lookup resolves only the two test names, both to loopback, and counts every
    // lookup it finishes, slow or not.
    SetHostLookup([&lookupsDone](const std::string& name, in_addr* address) {
        if (name == "slow.test") {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        bool ok = name == "content.test" || name == "slow.test";
        if (ok) {
            address->s_addr = htonl(INADDR_LOOPBACK);
        }
        ++lookupsDone;
        return ok;
    });
    Socket s;
    EXPECT_EQ(ConnPolled(s, "content.test", server.Port(), &stop), 0);
    Socket unknown;
    EXPECT_EQ(ConnPolled(unknown, "unknown.test", server.Port(), &stop), -1);
    {
        // The caller's copy of the name is gone before the abandoned lookup reads its own.
        std::string name = "slow.test";
        Socket slow;
        const auto start = Clock::now();
        // The last argument, 50, bounds the wait for the lookup, so the call gives up within 0.35
        // s while the 400 ms lookup is still running.
        EXPECT_EQ(ConnPolled(slow, name.c_str(), server.Port(), &stop, 50), -1);
        EXPECT_LT(SecondsSince(start), 0.35);
    }
    const auto until = Clock::now() + std::chrono::seconds(5);
    // Waits up to 5 s for the abandoned lookup to finish as the third one, so it no longer touches
    // lookupsDone, which belongs to this test, once the hook is removed and the test returns.
    while (lookupsDone < 3 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(lookupsDone, 3);
    SetHostLookup({});
    // With the default lookup restored, a 131-character name is refused.
    EXPECT_EQ(ConnPolled(s, std::string(131, 'a').c_str(), server.Port(), &stop), -1);
}

TEST(RecvWithTimeTest, ReturnsWhatArrivedBeforeTheServerFellSilent) {
    FaultServer server;
    // The two connections below receive these replies in turn: first 1000 bytes followed by 5 s of
    // silence, then 300 bytes.
    server.Push(Reply::Stall(std::string(1000, 'a'), 5000));
    server.Push(Reply::Whole(std::string(300, 'b')));
    StopFlag stop{0};
    StopFlag yield{0};
    struct Progress {
        int total = 0;
        int largest = 0;
    } progress;
    auto onProgress = [](int bytes, void* data) {
        auto* p = static_cast<Progress*>(data);
        p->total += bytes;
        p->largest = std::max(p->largest, bytes);
    };
    {
        Socket s;
        ASSERT_EQ(ConnWithTime(s, 1, 1, "127.0.0.1", server.Port(), &stop), 0);
        ::send(s.Get(), "\r\n\r\n", 4, MSG_NOSIGNAL);
        std::vector<char> buffer(204800);
        // The 1 s limit runs out long before the 5 s stall ends, so the call returns the 1000
        // bytes already read, and the callback reports each read's byte count through the data
        // pointer.
        EXPECT_EQ(RecvWithTime(s.Get(), buffer.data(), 204800, 0, 1, &stop, &yield, onProgress, &progress),
                  1000);
        EXPECT_EQ(progress.total, 1000);
        EXPECT_EQ(progress.largest, 1000) << "bytes sent at once are taken in one read";
        EXPECT_EQ(std::string(buffer.data(), 1000), std::string(1000, 'a'));
    }
    {
        LogCapture log;
        Socket s;
        ASSERT_EQ(ConnWithTime(s, 1, 1, "127.0.0.1", server.Port(), &stop), 0);
        ::send(s.Get(), "\r\n\r\n", 4, MSG_NOSIGNAL);
        char buffer[1000];
        // The whole 300-byte reply is returned, and the reads end with a single failure line.
        EXPECT_EQ(RecvWithTime(s.Get(), buffer, 1000, 0, 1, &stop, &yield), 300);
        EXPECT_EQ(log.Messages(), std::vector<std::string>{"Failed recv\n"});
    }
}

TEST(RecvWithTimeTest, FlagsAndMissingArguments) {
    FaultServer server;
    server.Push(Reply::Stall("", 5000));
    StopFlag stop{0};
    StopFlag yield{0};
    Socket s;
    ASSERT_EQ(ConnWithTime(s, 1, 1, "127.0.0.1", server.Port(), &stop), 0);
    char buffer[16];
    // A null buffer, stop flag or yield flag each make the call return 0 at once.
    EXPECT_EQ(RecvWithTime(s.Get(), nullptr, 16, 0, 1, &stop, &yield), 0);
    EXPECT_EQ(RecvWithTime(s.Get(), buffer, 16, 0, 1, nullptr, &yield), 0);
    EXPECT_EQ(RecvWithTime(s.Get(), buffer, 16, 0, 1, &stop, nullptr), 0);
    // Either flag, raised while the receive waits for data, ends the wait long before its limit.
    for (StopFlag* flag : {&yield, &stop}) {
        const auto start = Clock::now();
        {
            DelayedRaise raise(*flag, 100);
            EXPECT_EQ(RecvWithTime(s.Get(), buffer, 16, 0, 8, &stop, &yield), 0);
        }
        EXPECT_LT(SecondsSince(start), 5.0);
        // Lowering the flag again makes the next pass start with both flags clear. Otherwise the
        // raised yield flag alone would end the stop-flag pass and prove nothing.
        flag->store(0);
    }
}

}  // namespace
}  // namespace orvex
