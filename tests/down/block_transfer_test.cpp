// The block download end to end against real loopback mirrors (nginx, and the scriptable server
// where a mirror must misbehave): how the file is cut, which mirrors take part, resume after a
// stop, moving a slow mirror's block, restarts, FTP sources and the progress reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "down/ftp.h"
#include "down/include/nn_down.h"
#include "down/progress_log.h"
#include "platform/files.h"
#include "tests/down/block_test_util.h"
#include "tests/down/log_capture.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using test::FaultServer;
using test::LogCapture;
using test::Nginx;
using test::NginxAccess;
using test::NginxServer;
using test::PatternBytes;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The ranged requests a server was asked, in order (the length queries carry no Range).
std::vector<std::string> Ranges(const std::vector<NginxAccess>& accesses) {
    std::vector<std::string> out;
    for (const auto& a : accesses) {
        if (!a.range.empty()) {
            out.push_back(a.range);
        }
    }
    return out;
}

std::string List(const std::vector<std::string>& urls) {
    std::string out;
    for (const auto& u : urls) {
        out += u + "\r\n";
    }
    return out;
}

// One mirror's server block; an empty root serves the test's content.
NginxServer Mirror(std::string limitRate = "", std::string extra = "", std::string root = "") {
    NginxServer s;
    s.root = std::move(root);
    s.limitRate = std::move(limitRate);
    s.extra = std::move(extra);
    return s;
}

std::string Range(std::int64_t first, std::int64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// Records every report, as a window would.
class Receiver {
public:
    Receiver() {
        target_.context = this;
        target_.send = [](void* ctx, unsigned, const void* record, size_t, int tag) {
            static_cast<Receiver*>(ctx)->Take(record, tag);
        };
        target_.post = target_.send;
    }
    const NN_NotifyTarget* target() const { return &target_; }
    std::vector<std::pair<ProgressReport, int>> Got() {
        std::lock_guard<std::mutex> guard(mutex_);
        return got_;
    }

private:
    void Take(const void* record, int tag) {
        std::lock_guard<std::mutex> guard(mutex_);
        got_.emplace_back(*static_cast<const ProgressReport*>(record), tag);
    }
    NN_NotifyTarget target_{};
    std::mutex mutex_;
    std::vector<std::pair<ProgressReport, int>> got_;
};

class BlockTransfer : public ::testing::Test {
protected:
    // Three mirrors serving `content` as f.bin; server options per mirror.
    void StartMirrors(const std::string& content, std::vector<NginxServer> servers) {
        for (auto& s : servers) {
            if (s.root.empty()) {
                s.root = root_.path();
            }
        }
        ASSERT_TRUE(WriteFile(root_ / "f.bin", content));
        nginx_ = std::make_unique<Nginx>(std::move(servers));
        ASSERT_TRUE(nginx_->ok()) << nginx_->error();
    }
    std::string Url(std::size_t server, const std::string& path = "f.bin") {
        return nginx_->Url(server, path);
    }
    std::string Target() { return out_ / "f.bin"; }

    TempDir root_;
    TempDir out_;
    std::unique_ptr<Nginx> nginx_;
};

TEST_F(BlockTransfer, ThreeMirrorsShareTheFileInEqualBlocks) {
    const std::string content = PatternBytes(10000000);
    StartMirrors(content, {{}, {}, {}});
    Receiver receiver;
    const std::string list = List({Url(0), Url(1), Url(2)});
    ASSERT_EQ(NN_Down_n1(list.c_str(), out_.path().c_str(), receiver.target(), 5, 50), 1);

    EXPECT_TRUE(ReadFile(Target()) == content);
    EXPECT_FALSE(FileExists(Target() + ".dat")) << "a complete run deletes its log";
    // Each mirror is first asked for its own block. (A block that falls behind may later move to a
    // mirror that finished, so further requests are possible.)
    EXPECT_EQ(Ranges(nginx_->WaitForAccesses(0, 2)).at(0), Range(0, 3333332));
    EXPECT_EQ(Ranges(nginx_->WaitForAccesses(1, 2)).at(0), Range(3333333, 6666665));
    EXPECT_EQ(Ranges(nginx_->WaitForAccesses(2, 2)).at(0), Range(6666666, 9999999));

    auto got = receiver.Got();
    ASSERT_FALSE(got.empty());
    const auto& [last, tag] = got.back();
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(last.running, 0);
    EXPECT_EQ(last.percent, 100);
    EXPECT_EQ(last.done, 10000000);
    EXPECT_EQ(last.total, 10000000);
    EXPECT_EQ(last.taskId, 5);
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].second, 999);
        EXPECT_EQ(got[i].first.running, 1);
    }
}

TEST_F(BlockTransfer, AMirrorOfAnotherLengthIsDropped) {
    const std::string content = PatternBytes(10000000);
    TempDir otherRoot;
    ASSERT_TRUE(WriteFile(otherRoot / "f.bin", content.substr(0, 9999999)));
    StartMirrors(content, {Mirror(), Mirror("", "", otherRoot.path()), Mirror()});
    LogCapture log;
    const std::string list = List({Url(0), Url(1), Url(2)});
    ASSERT_EQ(NN_Down_n1(list.c_str(), out_.path().c_str(), nullptr, 1, 100), 1);

    EXPECT_TRUE(ReadFile(Target()) == content);
    EXPECT_EQ(log.Count("size equal fail: " + Url(1)), 1);
    EXPECT_EQ(Ranges(nginx_->WaitForAccesses(0, 2)).at(0), Range(0, 4999999));
    EXPECT_EQ(Ranges(nginx_->WaitForAccesses(2, 2)).at(0), Range(5000000, 9999999));
    EXPECT_TRUE(Ranges(nginx_->Accesses(1)).empty());
}

TEST_F(BlockTransfer, AFailedFirstLengthQueryOpensNoTarget) {
    StartMirrors(PatternBytes(1000), {{}});
    LogCapture log;
    const std::string list = List({Url(0, "missing.bin"), Url(0, "f.bin")});
    EXPECT_EQ(NN_Down_n1(list.c_str(), out_.path().c_str(), nullptr, 1, 100), 0);
    EXPECT_FALSE(FileExists(out_ / "f.bin"));
    EXPECT_FALSE(FileExists(out_ / "f.bin.dat"));
    EXPECT_EQ(log.Count("no http 6\n"), 1);
}

TEST_F(BlockTransfer, StopThenResumeRequestsOnlyTheUnfinishedParts) {
    const std::string content = PatternBytes(3000000);
    // Slow mirrors so that the stop lands in the middle; the second mirror's URL is redirected to
    // a path of another length, which changes its block's record.
    const std::string moved =
        "location /moved/ { rewrite ^/moved/(.*)$ http://127.0.0.1:$server_port/$1 permanent; }";
    StartMirrors(content, {Mirror("400k"), Mirror("400k", moved), Mirror("400k")});
    const std::string list = List({Url(0), Url(1, "moved/f.bin"), Url(2)});

    auto first = std::async(std::launch::async,
                            [&] { return NN_Down_n1(list.c_str(), out_.path().c_str(), nullptr, 31, 100); });
    // Let every block receive something, then stop.
    for (int i = 0; i < 100 && FileSize32(Target()) < 2500000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(NN_Stop(31), 1);
    ASSERT_EQ(first.get(), 0);

    const std::string logBytes = ReadFile(Target() + ".dat");
    BlockList saved;
    ASSERT_TRUE(ParseProgressLog(logBytes, &saved)) << "the log stays consistent after the redirect";
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[1]->source.path, "/f.bin") << "the redirect target is saved";
    const std::string partial = ReadFile(Target());
    std::map<int, std::vector<std::string>> expected;
    for (const auto& b : saved) {
        // No block claims bytes that are not on disk.
        ASSERT_LE(b->start + b->done, static_cast<std::int64_t>(partial.size()));
        EXPECT_TRUE(partial.compare(b->start, b->done, content, b->start, b->done) == 0);
        EXPECT_GT(b->done.load(), 0);
        if (b->done < b->length) {
            const std::string rest = Range(b->start + b->done, b->start + b->length - 1);
            // The caller's list wins over the saved redirect target: the block asks the listed URL
            // again, and its redirect, for the same rest.
            if (b->source.path == "/f.bin" && b->source.port == nginx_->Port(1)) {
                expected[b->source.port].push_back(rest);
            }
            expected[b->source.port].push_back(rest);
        }
    }
    ASSERT_FALSE(expected.empty());

    std::vector<std::size_t> before;
    for (std::size_t s = 0; s < 3; ++s) {
        before.push_back(Ranges(nginx_->Accesses(s)).size());
    }
    ASSERT_EQ(NN_Down_n1(list.c_str(), out_.path().c_str(), nullptr, 31, 100), 1);
    EXPECT_TRUE(ReadFile(Target()) == content);
    EXPECT_FALSE(FileExists(Target() + ".dat"));
    for (std::size_t s = 0; s < 3; ++s) {
        const auto want = expected[nginx_->Port(s)];
        // Each server logs a request when its last byte went out: wait for the resumed ones.
        auto all = Ranges(nginx_->WaitForAccesses(s, 0));
        for (int i = 0; i < 100 && all.size() < before[s] + want.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            all = Ranges(nginx_->Accesses(s));
        }
        std::vector<std::string> resumed(all.begin() + static_cast<std::ptrdiff_t>(before[s]), all.end());
        EXPECT_EQ(resumed, want) << "server " << s;
    }
}

TEST_F(BlockTransfer, ABrokenLogIsReplacedAndStaleBytesAreCut) {
    const std::string content = PatternBytes(300000);
    StartMirrors(content, {{}, {}});
    // A log whose body length is 0, and a target left longer by an older file.
    ASSERT_TRUE(WriteFile(Target() + ".dat", std::string("\0\0\0\0\3\0\0\0junk", 12)));
    ASSERT_TRUE(WriteFile(Target(), PatternBytes(500000, 9)));
    LogCapture log;
    const std::string list = List({Url(0), Url(1)});
    ASSERT_EQ(NN_Down_n1(list.c_str(), out_.path().c_str(), nullptr, 1, 100), 1);
    EXPECT_EQ(log.Count("createlog"), 1);
    EXPECT_TRUE(ReadFile(Target()) == content);
    EXPECT_EQ(Ranges(nginx_->WaitForAccesses(0, 2)).at(0), Range(0, 149999));
}

TEST_F(BlockTransfer, AFinishedLogIsReportedWithoutTransfer) {
    const std::string content = PatternBytes(1000);
    StartMirrors(content, {{}});
    ASSERT_TRUE(WriteFile(Target(), content));
    auto block = std::make_unique<BlockConn>();
    block->status = 0;
    block->source = {kProtocolHttp, "127.0.0.1", nginx_->Port(0), "/f.bin", "", "", false};
    block->length = 1000;
    block->done = 1000;
    BlockList blocks;
    blocks.push_back(std::move(block));
    {
        std::unique_ptr<ProgressLog> log;
        ASSERT_TRUE(createlog(Target(), blocks, &log));
    }
    LogCapture log;
    const std::string list = List({Url(0)});
    EXPECT_EQ(NN_Down_n1(list.c_str(), out_.path().c_str(), nullptr, 1, 100), 1);
    EXPECT_EQ(log.Count("has down\n"), 1);
    EXPECT_TRUE(FileExists(Target() + ".dat")) << "the log is kept";
    EXPECT_TRUE(Ranges(nginx_->Accesses(0)).empty());
}

TEST_F(BlockTransfer, ASlowMirrorsBlockMovesToAFastMirror) {
    const std::string content = PatternBytes(3000000);
    StartMirrors(content, {Mirror(), Mirror(), Mirror("60k")});
    LogCapture log;
    const std::string list = List({Url(0), Url(1), Url(2)});
    ASSERT_EQ(NN_Down_n1(list.c_str(), out_.path().c_str(), nullptr, 1, 100), 1);
    EXPECT_TRUE(ReadFile(Target()) == content);
    EXPECT_GT(log.Count("re: 2"), 0);

    // The third block's rest was asked of a fast mirror, from where the slow one had got to.
    std::vector<std::string> moved;
    for (int i = 0; i < 100 && moved.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (std::size_t s : {0u, 1u}) {
            for (const auto& r : Ranges(nginx_->Accesses(s))) {
                if (r.ends_with("-2999999")) {
                    moved.push_back(r);
                }
            }
        }
    }
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_GE(std::stoll(moved[0].substr(6)), 2000000);
    EXPECT_EQ(Ranges(nginx_->WaitForAccesses(2, 2)).front(), Range(2000000, 2999999));
}

TEST_F(BlockTransfer, AFailedBlockIsRestartedWhereItStopped) {
    const std::string content = PatternBytes(400000);
    FaultServer server;
    // The first ranged answer breaks off after 100,000 body bytes; later ones are served whole.
    auto serve = test::ServeFile(content, true);
    std::atomic<int> ranged{0};
    server.SetHandler([&](const std::string& request, int connection) {
        std::int64_t first = 0;
        std::int64_t last = 0;
        test::Reply reply = serve(request, connection);
        if (test::RequestRange(request, first, last) && ranged++ == 0) {
            const std::string whole = reply.pieces.at(0).bytes;
            return test::Reply::Truncated(whole, whole.find("\r\n\r\n") + 4 + 100000);
        }
        return reply;
    });
    LogCapture log;
    const std::string list = List({server.Url("/f.bin")});
    ASSERT_EQ(NN_Down_n1(list.c_str(), out_.path().c_str(), nullptr, 1, 100), 1);
    EXPECT_TRUE(ReadFile(Target()) == content);
    std::vector<std::string> ranges;
    for (const auto& r : server.Requests()) {
        std::int64_t first = 0;
        std::int64_t last = 0;
        if (test::RequestRange(r, first, last)) {
            ranges.push_back(Range(first, last));
        }
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{Range(0, 399999), Range(100000, 399999)}));
}

// A block connection that waits for data from a mirror gone silent gives up when the task is
// stopped, well within the receive time limit of 8 s (a wait that only the time limit ends would
// take that long), and keeps what arrived before the stop.
TEST_F(BlockTransfer, AStopEndsAConnectionWaitingForData) {
    const std::string content = PatternBytes(400000);
    FaultServer server;
    auto serve = test::ServeFile(content, true);
    server.SetHandler([&](const std::string& request, int connection) {
        std::int64_t first = 0;
        std::int64_t last = 0;
        test::Reply reply = serve(request, connection);
        if (!test::RequestRange(request, first, last)) {
            return reply;
        }
        // 1000 body bytes with the header, 1000 more a little later, then silence.
        const std::string whole = reply.pieces.at(0).bytes;
        const std::size_t body = whole.find("\r\n\r\n") + 4;
        test::Reply stalled;
        stalled.pieces = {{whole.substr(0, body + 1000), 0}, {whole.substr(body + 1000, 1000), 300}};
        stalled.holdMs = 60000;
        return stalled;
    });
    const std::string list = List({server.Url("/f.bin")});
    auto run = std::async(std::launch::async,
                          [&] { return NN_Down_n1(list.c_str(), out_.path().c_str(), nullptr, 41, 100); });
    ASSERT_TRUE(server.WaitForRequests(2, 20000)) << "the length query and the block's ranged request";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(NN_Stop(41), 1);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_EQ(run.get(), 0);
    EXPECT_LT(seconds, 4.0) << "the stop waited for the receive time limit";

    BlockList saved;
    ASSERT_TRUE(ParseProgressLog(ReadFile(Target() + ".dat"), &saved)) << "the log is kept for a resume";
    ASSERT_EQ(saved.size(), 1u);
    const std::string partial = ReadFile(Target());
    EXPECT_EQ(saved[0]->done.load(), 2000) << "what arrived before the stop is on disk and in the log";
    ASSERT_GE(partial.size(), 2000u);
    EXPECT_TRUE(partial.compare(0, 2000, content, 0, 2000) == 0);
}

TEST_F(BlockTransfer, SixtyFiveMirrorsEachFetchABlock) {
    const std::string content = PatternBytes(65 * 1000 + 7);
    StartMirrors(content, {{}});
    std::vector<std::string> urls(65, Url(0));
    const std::string list = List(urls);
    ASSERT_EQ(NN_Down_n1(list.c_str(), out_.path().c_str(), nullptr, 1, 100), 1);
    EXPECT_TRUE(ReadFile(Target()) == content);
    EXPECT_EQ(Ranges(nginx_->WaitForAccesses(0, 130)).size(), 65u);
}

TEST(BlockFtp, FtpSourcesConnectAndGiveUp) {
    FaultServer listening;
    const std::string url = "ftp://127.0.0.1:" + std::to_string(listening.Port()) + "/f.bin";
    LogCapture log;
    StopFlag stop{0};
    EXPECT_EQ(FtpGetLength(url.c_str(), &stop), -1);
    EXPECT_EQ(log.Count("Ftp ConnWithTime error\n"), 0);
    EXPECT_EQ(FtpGetLength("ftp://127.0.0.1", &stop), -1);
    EXPECT_EQ(log.Count("SplitUrl error\n"), 1);

    // Nothing listens on a port just freed.
    int closedPort = 0;
    {
        FaultServer gone;
        closedPort = gone.Port();
    }
    const std::string closed = "ftp://127.0.0.1:" + std::to_string(closedPort) + "/f.bin";
    EXPECT_EQ(FtpGetLength(closed.c_str(), &stop, 1, 1), -1);
    EXPECT_EQ(log.Count("Ftp ConnWithTime error\n"), 1);

    StopFlag yield{0};
    BlockConn conn;
    conn.stopFlag = &stop;
    conn.yieldFlag = &yield;
    conn.source = {kProtocolFtp, "127.0.0.1", listening.Port(), "/f.bin", "anonymous", "Nobody@", false};
    conn.length = 100;
    EXPECT_EQ(FtpBlockThread(conn), -1);
    EXPECT_EQ(log.Count("ftp cmd fail"), 1);
    EXPECT_EQ(conn.status.load(), -1);

    conn.done = 100;
    EXPECT_EQ(FtpBlockThread(conn), 0);
    EXPECT_EQ(conn.status.load(), 0);
}

TEST(BlockFtp, AListOfOnlyAnFtpSourceGivesZero) {
    FaultServer listening;
    TempDir out;
    const std::string list = "ftp://127.0.0.1:" + std::to_string(listening.Port()) + "/f.bin\r\n";
    EXPECT_EQ(NN_Down_n1(list.c_str(), out.path().c_str(), nullptr, 1, 100), 0);
    EXPECT_FALSE(FileExists(out / "f.bin"));
}

}  // namespace
}  // namespace orvex
