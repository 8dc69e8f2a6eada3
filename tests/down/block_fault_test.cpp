// The block download against hosts and leftovers that used to fool it: a target that no longer
// holds what its log claims, a redirect to HTTPS, a mirror that ignores Range, and odd inputs. Each
// run must end in the sound result: the whole file, or 0 with the state a later run completes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "down/block_supervisor.h"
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
using test::HttpResponse;
using test::HttpResponseWithLength;
using test::LogCapture;
using test::Nginx;
using test::NginxServer;
using test::PatternBytes;
using test::ReadFile;
using test::Reply;
using test::ServeFile;
using test::TempDir;
using test::WriteFile;
using Clock = std::chrono::steady_clock;

// Runs NN_Down_n1 on a thread of its own; a run that has not ended within the limit is stopped
// (and the test fails), so a fault that makes the engine retry for ever cannot hang the suite.
int DownN1Within(const std::string& list, const std::string& dir, int seconds, int id = 41) {
    auto run = std::async(std::launch::async,
                          [&] { return NN_Down_n1(list.c_str(), dir.c_str(), nullptr, id, 100); });
    if (run.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "NN_Down_n1 still running after " << seconds << " s";
        NN_Stop(id);
    }
    return run.get();
}

std::string List(const std::vector<std::string>& urls) {
    std::string out;
    for (const auto& u : urls) {
        out += u + "\r\n";
    }
    return out;
}

NginxServer Mirror(const std::string& root, const std::string& limitRate = "") {
    NginxServer s = NginxServer::Http(root);
    s.limitRate = limitRate;
    return s;
}

// How a stopped run's target is spoiled before the next run.
enum class Spoil { kDeleted, kShortened, kReplacedLater };

struct ResumeCase {
    const char* label;
    Spoil spoil;
};

class ResumeCheckTest : public ::testing::TestWithParam<ResumeCase> {};

// A run stopped in the middle leaves a log that claims bytes of the target. When the target is
// gone, shorter than the claims, or replaced after the log was last written, the next run must not
// trust the log (it used to report success over zeros): it starts afresh and ends with the file.
TEST_P(ResumeCheckTest, ATargetThatLostItsBytesIsFetchedAfresh) {
    TempDir root;
    TempDir out;
    const std::string content = PatternBytes(2000000, 5);
    ASSERT_TRUE(WriteFile(root / "f.bin", content));
    Nginx nginx({Mirror(root.path(), "400k"), Mirror(root.path(), "400k")});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::string list = List({nginx.Url(0, "f.bin"), nginx.Url(1, "f.bin")});
    const std::string target = out / "f.bin";

    auto first = std::async(std::launch::async,
                            [&] { return NN_Down_n1(list.c_str(), out.path().c_str(), nullptr, 42, 100); });
    for (int i = 0; i < 200 && FileSize32(target) < 1200000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(NN_Stop(42), 1);
    ASSERT_EQ(first.get(), 0);
    BlockList saved;
    ASSERT_TRUE(ParseProgressLog(ReadFile(target + ".dat"), &saved));
    ASSERT_GT(saved[0]->done.load(), 0);

    switch (GetParam().spoil) {
        case Spoil::kDeleted:
            ASSERT_EQ(::unlink(target.c_str()), 0);
            break;
        case Spoil::kShortened:
            ASSERT_EQ(::truncate(target.c_str(), saved[0]->done / 2), 0);
            break;
        case Spoil::kReplacedLater: {
            // Another file of the same length, written a minute after the log's last record.
            ASSERT_TRUE(WriteFile(target, PatternBytes(content.size(), 77)));
            struct stat st {};
            ASSERT_EQ(::stat((target + ".dat").c_str(), &st), 0);
            const timespec times[2] = {{st.st_atim.tv_sec - 60, 0}, {st.st_mtim.tv_sec - 60, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (target + ".dat").c_str(), times, 0), 0);
            break;
        }
    }
    LogCapture log;
    EXPECT_EQ(DownN1Within(list, out.path(), 60), 1);
    EXPECT_TRUE(ReadFile(target) == content) << "no zeros or foreign bytes where the log said done";
    EXPECT_FALSE(FileExists(target + ".dat"));
    EXPECT_EQ(log.Count("log target mismatch\n"), 1);
    EXPECT_EQ(log.Count("has down\n"), 0);
}

INSTANTIATE_TEST_SUITE_P(Spoiled, ResumeCheckTest,
                         ::testing::Values(ResumeCase{"Deleted", Spoil::kDeleted},
                                           ResumeCase{"Shortened", Spoil::kShortened},
                                           ResumeCase{"ReplacedLater", Spoil::kReplacedLater}),
                         [](const auto& info) { return std::string(info.param.label); });

// What the next run is given and finds after a run from an old host was stopped part-way.
enum class OldHost { kLive, kDead };
enum class NextList { kSame, kNewHost };
enum class Target { kKept, kKeptOlder, kKeptNewer, kZerosOlder, kForeignNewer };

struct ResumeRow {
    const char* label;
    OldHost oldHost;
    NextList list;
    Target target;
};

class ResumeTableTest : public ::testing::TestWithParam<ResumeRow> {};

// Sets the file's times `offset` seconds from the log's, as `cp -p`, `rsync -t` or `touch` would.
void TimeRelativeToLog(const std::string& target, int offset) {
    struct stat st {};
    ASSERT_EQ(::stat((target + ".dat").c_str(), &st), 0);
    const timespec times[2] = {{st.st_mtim.tv_sec + offset, 0}, {st.st_mtim.tv_sec + offset, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
}

// A run from host A is stopped part-way; the next run is given A again or another host B (A live
// or gone), over a target kept, re-timed, or replaced by another file of the same length. The
// caller's list decides where the rest comes from (a dead A used to be retried for ever), a target
// that no longer holds the logged bytes is fetched afresh whatever its time (zeros with an older
// time used to pass as "100%"), and a kept target resumes with only its missing bytes.
TEST_P(ResumeTableTest, TheNextRunEndsWithTheWholeFileFromTheCallersHosts) {
    const ResumeRow row = GetParam();
    TempDir root;
    TempDir out;
    const std::string content = PatternBytes(1000000, 12);
    ASSERT_TRUE(WriteFile(root / "f.bin", content));
    auto oldHost = std::make_unique<Nginx>(std::vector<NginxServer>{Mirror(root.path(), "400k")});
    Nginx newHost({Mirror(root.path())});
    ASSERT_TRUE(oldHost->ok()) << oldHost->error();
    ASSERT_TRUE(newHost.ok()) << newHost.error();
    const std::string target = out / "f.bin";

    const std::string first = List({oldHost->Url(0, "f.bin")});
    auto run = std::async(std::launch::async,
                          [&] { return NN_Down_n1(first.c_str(), out.path().c_str(), nullptr, 44, 100); });
    for (int i = 0; i < 200 && FileSize32(target) < 400000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(NN_Stop(44), 1);
    ASSERT_EQ(run.get(), 0);
    BlockList saved;
    ASSERT_TRUE(ParseProgressLog(ReadFile(target + ".dat"), &saved));
    ASSERT_EQ(saved.size(), 1u);
    const std::int64_t done = saved[0]->done;
    ASSERT_GT(done, 0);
    ASSERT_LT(done, 1000000);
    const std::size_t oldAsked = oldHost->Accesses(0).size();

    bool foreign = false;
    switch (row.target) {
        case Target::kKept:
            break;
        case Target::kKeptOlder:
            TimeRelativeToLog(target, -60);
            break;
        case Target::kKeptNewer:
            TimeRelativeToLog(target, 60);
            break;
        case Target::kZerosOlder:
            ASSERT_TRUE(WriteFile(target, std::string(content.size(), '\0')));
            TimeRelativeToLog(target, -60);
            foreign = true;
            break;
        case Target::kForeignNewer:
            ASSERT_TRUE(WriteFile(target, PatternBytes(content.size(), 13)));
            TimeRelativeToLog(target, 60);
            foreign = true;
            break;
    }
    std::string second = first;
    if (row.list == NextList::kNewHost) {
        second = List({newHost.Url(0, "f.bin")});
    }
    if (row.oldHost == OldHost::kDead) {
        oldHost.reset();
    }

    LogCapture log;
    const auto start = Clock::now();
    EXPECT_EQ(DownN1Within(second, out.path(), 40, 45), 1);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(ReadFile(target) == content) << "the whole file, none of the replaced bytes";
    EXPECT_FALSE(FileExists(target + ".dat"));
    EXPECT_EQ(log.Count("log target mismatch\n"), foreign ? 1 : 0);
    EXPECT_EQ(log.Count("has down\n"), 0);
    EXPECT_LT(took, 15.0) << "no retries of a host the caller no longer lists";

    const std::string rest = foreign ? "bytes=0-999999" : "bytes=" + std::to_string(done) + "-999999";
    if (row.list == NextList::kNewHost) {
        if (oldHost) {
            EXPECT_EQ(oldHost->Accesses(0).size(), oldAsked) << "the old host is not asked again";
        }
        std::vector<std::string> ranges;
        for (const auto& a : newHost.WaitForAccesses(0, 2)) {
            if (!a.range.empty() && a.range != "bytes=0-") {
                ranges.push_back(a.range);
            }
        }
        EXPECT_EQ(ranges, std::vector<std::string>{rest});
    } else {
        const auto all = oldHost->WaitForAccesses(0, oldAsked + 2);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().range, rest);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Resume, ResumeTableTest,
    ::testing::Values(
        ResumeRow{"NewHostOldDeadKept", OldHost::kDead, NextList::kNewHost, Target::kKept},
        ResumeRow{"NewHostOldLiveKept", OldHost::kLive, NextList::kNewHost, Target::kKept},
        ResumeRow{"NewHostOldLiveKeptNewer", OldHost::kLive, NextList::kNewHost, Target::kKeptNewer},
        ResumeRow{"NewHostOldDeadZerosOlder", OldHost::kDead, NextList::kNewHost, Target::kZerosOlder},
        ResumeRow{"SameHostKeptOlder", OldHost::kLive, NextList::kSame, Target::kKeptOlder},
        ResumeRow{"SameHostZerosOlder", OldHost::kLive, NextList::kSame, Target::kZerosOlder},
        ResumeRow{"SameHostForeignNewer", OldHost::kLive, NextList::kSame, Target::kForeignNewer}),
    [](const auto& info) { return std::string(info.param.label); });

// Mirrors that answer the length query but fail every block request: the call ends with 0 once the
// block has gone the bound without a byte and failed on each mirror (it used to retry for ever),
// and the log stays for a later run.
TEST(BlockGiveUp, ABlockFailingOnEveryMirrorEndsTheCallAfterTheBound) {
    TempDir out;
    const std::string content = PatternBytes(300000, 14);
    auto lengthOnly = [serve = ServeFile(content, true)](const std::string& request, int connection) {
        std::int64_t first = 0;
        std::int64_t last = 0;
        if (test::RequestRange(request, first, last) && last != -1) {
            return Reply::Close();
        }
        return serve(request, connection);
    };
    FaultServer a;
    FaultServer b;
    a.SetHandler(lengthOnly);
    b.SetHandler(lengthOnly);
    SetBlockGiveUpMs(2000);
    LogCapture log;
    const auto start = Clock::now();
    EXPECT_EQ(DownN1Within(List({a.Url("/f.bin"), b.Url("/f.bin")}), out.path(), 60), 0);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    SetBlockGiveUpMs(0);
    EXPECT_EQ(log.Count("block 0 failed on every mirror\n") + log.Count("block 1 failed on every mirror\n"),
              1);
    EXPECT_GE(log.Count("retry move: 0\n") + log.Count("retry move: 1\n"), 2)
        << "a failing block is tried on the other mirror";
    EXPECT_LT(took, 30.0);
    BlockList saved;
    ASSERT_TRUE(ParseProgressLog(ReadFile(out / "f.bin.dat"), &saved)) << "the log is kept";
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_EQ(BlockGiveUpMs(), kBlockGiveUpMs);
}

// A log that says every block is done is not taken for a finished file when the file is missing.
TEST(ResumeCheck, AFinishedLogWithoutItsTargetIsNotSuccess) {
    TempDir root;
    TempDir out;
    const std::string content = PatternBytes(100000, 6);
    ASSERT_TRUE(WriteFile(root / "f.bin", content));
    Nginx nginx({Mirror(root.path())});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    auto block = std::make_unique<BlockConn>();
    block->status = 0;
    block->source = {kProtocolHttp, "127.0.0.1", nginx.Port(0), "/f.bin", "", "", false};
    block->length = 100000;
    block->done = 100000;
    BlockList blocks;
    blocks.push_back(std::move(block));
    {
        std::unique_ptr<ProgressLog> log;
        ASSERT_TRUE(createlog(out / "f.bin", blocks, &log));
    }
    EXPECT_EQ(DownN1Within(List({nginx.Url(0, "f.bin")}), out.path(), 30), 1);
    EXPECT_TRUE(ReadFile(out / "f.bin") == content);
}

// A 301 to an https:// target fails that attempt only: the block keeps its source (it used to
// become an empty host and a path made of the target, in the log too, failing every later run).
TEST(BlockRedirect, ARedirectToHttpsFailsOneAttemptAndLeavesTheSource) {
    TempDir out;
    const std::string content = PatternBytes(50000, 7);
    FaultServer server;
    // The length query, then the block's first request, which is sent to HTTPS.
    server.Push(Reply::Whole(HttpResponseWithLength(200, {}, content)));
    server.Push(Reply::Whole(
        HttpResponse(301, {{"Location", "https://127.0.0.1:" + std::to_string(server.Port()) + "/f.bin"},
                           {"Content-Length", "0"}})));
    server.SetHandler(ServeFile(content, true));
    LogCapture log;
    EXPECT_EQ(DownN1Within(List({server.Url("/f.bin")}), out.path(), 40), 1);
    EXPECT_TRUE(ReadFile(out / "f.bin") == content);
    EXPECT_FALSE(FileExists(out / "f.bin.dat"));
    const auto requests = server.Requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests.back().rfind("GET /f.bin HTTP/1.1\r\n", 0), 0u) << requests.back();
    EXPECT_GE(log.Count("http ack fail"), 1);
}

// A stop during the retry after such a redirect leaves a log whose source is still the mirror.
TEST(BlockRedirect, TheLogKeepsTheMirrorAfterARefusedRedirect) {
    TempDir out;
    const std::string content = PatternBytes(50000, 8);
    FaultServer server;
    server.Push(Reply::Whole(HttpResponseWithLength(200, {}, content)));
    server.SetHandler([&](const std::string&, int) {
        return Reply::Whole(
            HttpResponse(301, {{"Location", "https://example.invalid/f.bin"}, {"Content-Length", "0"}}));
    });
    auto run = std::async(std::launch::async, [&] {
        return NN_Down_n1(List({server.Url("/f.bin")}).c_str(), out.path().c_str(), nullptr, 43, 100);
    });
    ASSERT_TRUE(server.WaitForRequests(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(NN_Stop(43), 1);
    EXPECT_EQ(run.get(), 0);
    BlockList saved;
    ASSERT_TRUE(ParseProgressLog(ReadFile(out / "f.bin.dat"), &saved));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]->source.host, "127.0.0.1");
    EXPECT_EQ(saved[0]->source.port, server.Port());
    EXPECT_EQ(saved[0]->source.path, "/f.bin");
}

// A mirror that answers ranged requests with the whole file is dropped for the task: its block moves
// to a mirror that honours ranges, and the wrong bytes never reach the target.
TEST(BlockRange, ABlockOfAMirrorThatIgnoresRangeMovesToAnother) {
    TempDir root;
    TempDir out;
    const std::string content = PatternBytes(400000, 9);
    ASSERT_TRUE(WriteFile(root / "f.bin", content));
    // Slow enough that the first block is still running when the second is refused.
    Nginx nginx({Mirror(root.path(), "100k")});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    FaultServer ignoring;
    ignoring.SetHandler(ServeFile(content, /*honourRange=*/false));
    LogCapture log;
    const auto start = Clock::now();
    EXPECT_EQ(DownN1Within(List({nginx.Url(0, "f.bin"), ignoring.Url("/f.bin")}), out.path(), 40), 1);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(ReadFile(out / "f.bin") == content);
    EXPECT_EQ(log.Count("http range fail"), 1) << "asked once, never again";
    EXPECT_EQ(log.Count("range move: 1 -> 0\n"), 1);
    EXPECT_LT(took, 20.0);
}

// The first block may take the whole-file answer up to its own length; when a later block has no
// mirror left that honours ranges, the call ends with 0 and a line, keeping the log for later.
TEST(BlockRange, NoMirrorForABlockEndsTheCall) {
    TempDir out;
    const std::string content = PatternBytes(300000, 10);
    FaultServer ignoring;
    ignoring.SetHandler(ServeFile(content, /*honourRange=*/false));
    LogCapture log;
    EXPECT_EQ(DownN1Within(List({ignoring.Url("/f.bin"), ignoring.Url("/g/f.bin")}), out.path(), 40), 0);
    EXPECT_EQ(log.Count("no mirror serves block 1\n"), 1);
    BlockList saved;
    ASSERT_TRUE(ParseProgressLog(ReadFile(out / "f.bin.dat"), &saved));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]->done.load(), saved[0]->length) << "block 0 took the first bytes of the 200";
    EXPECT_EQ(saved[1]->done.load(), 0);
    const std::string partial = ReadFile(out / "f.bin");
    EXPECT_TRUE(partial.compare(0, saved[0]->length, content, 0, saved[0]->length) == 0);
}

// A directory written with a backslash names one folder for the folder and the file alike.
TEST(BlockInput, ABackslashSeparatesTheFolderOfTheFileToo) {
    TempDir root;
    TempDir out;
    const std::string content = PatternBytes(1000, 11);
    ASSERT_TRUE(WriteFile(root / "x.bin", content));
    Nginx nginx({Mirror(root.path())});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::string dir = out.path() + "/sub\\";
    EXPECT_EQ(DownN1Within(List({nginx.Url(0, "x.bin")}), dir, 30), 1);
    EXPECT_TRUE(ReadFile(out / "sub/x.bin") == content);
    EXPECT_FALSE(FileExists(out / "sub\\x.bin"));
}

TEST(BlockInput, MissingInputsAreLogged) {
    LogCapture log;
    EXPECT_EQ(NN_Down_n1(nullptr, "/tmp", nullptr, 1, 100), 0);
    EXPECT_EQ(NN_Down_n1("http://127.0.0.1:1/x\r\n", nullptr, nullptr, 1, 100), 0);
    EXPECT_EQ(NN_Down_nn(nullptr, "/tmp", nullptr, 1, 500), 0);
    EXPECT_EQ(NN_Down_nn("https://127.0.0.1:1/x\r\n", nullptr, nullptr, 1, 500), 0);
    EXPECT_EQ(log.Count("input null\n"), 4);
}

}  // namespace
}  // namespace orvex
