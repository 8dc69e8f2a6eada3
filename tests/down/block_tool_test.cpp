// nn-down as a user runs it: exit status, plain progress lines, and a run cut short (Ctrl-C, or
// kill -9 in the middle of a write) that the next run resumes from its log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "down/progress_log.h"
#include "platform/files.h"
#include "tests/down/block_test_util.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/proxy_server.h"
#include "tests/support/temp_dir.h"

// posix_spawn in Spawn passes this process's environment to the child, so a variable set with
// setenv just before a spawn, as the proxy test does with http_proxy, reaches nn-down.
extern char** environ;

namespace orvex {
namespace {

using test::Nginx;
using test::NginxServer;
using test::PatternBytes;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::string Tool() {
    return test::BinaryDir() + "/tools/nn-down/nn-down";
}

// Starts nn-down with its standard output in `outPath` and standard error discarded.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outPath) {
    // The argv entries point into `tool` and `copy`, so both must stay alive until posix_spawn
    // returns. `args` is const, so it is copied to get writable char* pointers. The array ends
    // with nullptr, as exec-style calls require.
    std::vector<char*> argv;
    std::string tool = Tool();
    argv.push_back(tool.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC empties the output file at each spawn, so a reused name such as first.txt never
    // keeps lines from an earlier run.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // A failed spawn gives -1, and every caller asserts pid > 0 before waiting on it.
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status, or 128 + the signal that ended it; -1 when it did not end within the limit.
int WaitExit(pid_t pid, int limitMs = 60000) {
    return test::WaitChildOrKill(pid, std::chrono::milliseconds(limitMs));
}

// Requests with an empty range are skipped, so the counts and comparisons below cover only ranged
// block requests.
std::vector<std::string> Ranges(const Nginx& nginx, std::size_t server) {
    std::vector<std::string> out;
    for (const auto& a : nginx.Accesses(server)) {
        if (!a.range.empty()) {
            out.push_back(a.range);
        }
    }
    return out;
}

NginxServer Mirror(const std::string& root, const std::string& limitRate) {
    NginxServer s;
    s.root = root;
    s.limitRate = limitRate;
    return s;
}

// The status column sets the exit codes the tool must give: 0 for a complete download, 1 when a
// source fails, and 2 for a command line it cannot use.
TEST(BlockTool, ExitStatusAndPlainLines) {
    TempDir root;
    TempDir out;
    const std::string content = PatternBytes(200000);
    ASSERT_TRUE(WriteFile(root / "f.bin", content));
    Nginx nginx({Mirror(root.path(), ""), Mirror(root.path(), "")});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"two mirrors", {"n1", "-o", out.path(), nginx.Url(0, "f.bin"), nginx.Url(1, "f.bin")}, 0},
        {"a missing file", {"n1", "-o", out.path(), nginx.Url(0, "missing.bin")}, 1},
        {"no URL", {"n1", "-o", out.path()}, 2},
        {"an unknown command", {"n2", nginx.Url(0, "f.bin")}, 2},
        {"-o without a folder", {"n1", "-o"}, 2},
    };
    // The index names each case's output file, so stdout-0 always holds the output of the "two
    // mirrors" run that is read below.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        pid_t pid = Spawn(cases[i].args, out / ("stdout-" + std::to_string(i)));
        ASSERT_GT(pid, 0) << cases[i].name;
        EXPECT_EQ(WaitExit(pid), cases[i].status) << cases[i].name;
    }
    // Only the first case fetches f.bin; the others ask for another file or stop before
    // downloading, so this checks that run's result.
    EXPECT_TRUE(ReadFile(out / "f.bin") == content);
    // Standard output is a file here: plain lines, the last one for the complete file.
    const std::string lines = ReadFile(out / "stdout-0");
    EXPECT_NE(lines.find("100% 200000/200000 bytes"), std::string::npos) << lines;
    // No carriage return means progress is written as separate lines, not redrawn in place, when
    // standard output is not a terminal.
    EXPECT_EQ(lines.find('\r'), std::string::npos);
}

// A run ended by Ctrl-C stops cleanly (status 130); one killed with -9 dies mid-write. Either way
// the next run asks only for what its log says is missing, and the file comes out whole.
TEST(BlockTool, ACutRunIsResumedByTheNext) {
    struct Case {
        const char* name;
        int signal;
        int status;
    };
    // SIGINT is expected to end in 130 (128 + 2), the status for Ctrl-C, which the tool must give
    // itself. SIGKILL cannot be caught and shows as 128 + 9 through WaitExit.
    for (const Case c : {Case{"Ctrl-C", SIGINT, 130}, Case{"kill -9", SIGKILL, 128 + SIGKILL}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        TempDir out;
        const std::string content = PatternBytes(3000000, 3);
        ASSERT_TRUE(WriteFile(root / "f.bin", content));
        // Rate limits on all three mirrors make the 3,000,000 bytes, split into three blocks of
        // 1,000,000, take long enough for the signal to arrive mid-transfer.
        Nginx nginx({Mirror(root.path(), "400k"), Mirror(root.path(), "400k"), Mirror(root.path(), "400k")});
        ASSERT_TRUE(nginx.ok()) << nginx.error();
        const std::vector<std::string> args = {
            "n1", "-o", out.path(), nginx.Url(0, "f.bin"), nginx.Url(1, "f.bin"), nginx.Url(2, "f.bin")};
        const std::string target = out / "f.bin";

        pid_t pid = Spawn(args, out / "first.txt");
        ASSERT_GT(pid, 0);
        // This polls for at most 200 × 25 ms = 5 s until the target reaches 2,400,000 bytes, then
        // waits 300 ms more so each block has written something before the cut.
        for (int i = 0; i < 200 && FileSize32(target) < 2400000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, c.signal);
        ASSERT_EQ(WaitExit(pid), c.status);

        BlockList saved;
        // The log sits next to the target as target + ".dat". It must still parse after a kill -9
        // and hold one block for each of the three mirrors.
        ASSERT_TRUE(ParseProgressLog(ReadFile(target + ".dat"), &saved));
        ASSERT_EQ(saved.size(), 3u);
        const std::string partial = ReadFile(target);
        std::map<int, std::string> expected;  // by port
        for (const auto& b : saved) {
            // Each block's claimed bytes must lie inside the partial file and match the content at
            // the same offsets. A log ahead of the disk would make the resume skip missing bytes.
            ASSERT_LE(b->start + b->done, static_cast<std::int64_t>(partial.size()));
            EXPECT_TRUE(partial.compare(b->start, b->done, content, b->start, b->done) == 0)
                << "the log claims only bytes that are on disk";
            ASSERT_LT(b->done.load(), b->length) << "the cut came too late to test a resume";
            // The resume must ask for exactly the unfinished rest. For example, start 1,000,000,
            // length 1,000,000 and done 300,000 give "bytes=1300000-1999999". Entries are keyed by
            // port because that is how the mirrors differ.
            expected[b->source.port] = "bytes=" + std::to_string(b->start + b->done) + "-" +
                                       std::to_string(b->start + b->length - 1);
        }
        // Counting each server's ranged requests before the second run lets the check below look
        // only at requests the resume made.
        std::vector<std::size_t> before;
        for (std::size_t s = 0; s < 3; ++s) {
            before.push_back(Ranges(nginx, s).size());
        }

        pid = Spawn(args, out / "second.txt");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(WaitExit(pid), 0);
        EXPECT_TRUE(ReadFile(target) == content);
        EXPECT_FALSE(FileExists(target + ".dat"));
        for (std::size_t s = 0; s < 3; ++s) {
            auto all = Ranges(nginx, s);
            // The access log can lag behind the tool's exit, so this polls for up to 100 × 50 ms
            // for the one new entry.
            for (int i = 0; i < 100 && all.size() < before[s] + 1; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                all = Ranges(nginx, s);
            }
            ASSERT_EQ(all.size(), before[s] + 1) << "server " << s;
            EXPECT_EQ(all.back(), expected[nginx.Port(s)]) << "server " << s;
        }
        const std::string lines = ReadFile(out / "second.txt");
        EXPECT_NE(lines.find("100% 3000000/3000000 bytes"), std::string::npos) << lines;
    }
}

// Through each kind of proxy, named by --proxy: a run killed with -9 in the middle is resumed by the
// next, every request of both runs goes through the proxy (the mirrors see only the proxy's
// address), and the file comes out whole. --no-proxy goes direct whatever the environment says.
TEST(BlockTool, ThroughEachProxyKindAKilledRunIsResumed) {
    struct Case {
        const char* name;
        test::ProxyServer::Kind kind;
        const char* user;
    };
    for (const Case c : {Case{"HTTP proxy", test::ProxyServer::Kind::Http, ""},
                         Case{"HTTP proxy with password", test::ProxyServer::Kind::Http, "player"},
                         Case{"SOCKS5", test::ProxyServer::Kind::Socks5, ""},
                         Case{"SOCKS5 with password", test::ProxyServer::Kind::Socks5, "player"}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        TempDir out;
        const std::string content = PatternBytes(3000000, 5);
        ASSERT_TRUE(WriteFile(root / "f.bin", content));
        std::vector<NginxServer> mirrors = {Mirror(root.path(), "400k"), Mirror(root.path(), "400k")};
        // Each mirror writes its own access log to clients-i.log. The first field of each line is
        // the client address, which must be the proxy's outgoing address.
        for (std::size_t i = 0; i < mirrors.size(); ++i) {
            mirrors[i].extra = "    access_log " + (root / ("clients-" + std::to_string(i) + ".log")) + ";";
        }
        Nginx nginx(mirrors);
        ASSERT_TRUE(nginx.ok()) << nginx.error();
        // A password is set only for the cases that have a user name.
        test::ProxyServer proxy(c.kind, c.user, *c.user != '\0' ? "Pw-7f3k9q" : "");
        ASSERT_TRUE(proxy.Start()) << proxy.error();
        const std::vector<std::string> args = {
            "n1", "-o", out.path(), "--proxy", proxy.Url(), nginx.Url(0, "f.bin"), nginx.Url(1, "f.bin")};
        const std::string target = out / "f.bin";

        pid_t pid = Spawn(args, out / "first.txt");
        ASSERT_GT(pid, 0);
        // This waits for the progress log to appear with content, then 1.5 s more, so the first
        // run has fetched some bytes through the proxy but is still mid-transfer when killed.
        for (int i = 0; i < 200 && FileSize32(target + ".dat") <= 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(pid, SIGKILL);
        ASSERT_EQ(WaitExit(pid), 128 + SIGKILL);
        BlockList saved;
        ASSERT_TRUE(ParseProgressLog(ReadFile(target + ".dat"), &saved));
        std::int64_t done = 0;
        // The bytes both runs fetched are the sum of the blocks' done counts. It must be above 0
        // and below 3,000,000 for the resume to mean anything.
        for (const auto& b : saved) {
            done += b->done;
        }
        EXPECT_GT(done, 0) << "the first run fetched nothing through the proxy";
        EXPECT_LT(done, 3000000) << "the cut came too late to test a resume";

        pid = Spawn(args, out / "second.txt");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(WaitExit(pid), 0);
        EXPECT_TRUE(ReadFile(target) == content);
        std::size_t requests = 0;
        for (int i = 0; i < 2; ++i) {
            const std::string log = ReadFile(root / ("clients-" + std::to_string(i) + ".log"));
            std::size_t start = 0;
            // Each newline-ended line counts as one request, and its text up to the first space is
            // the client address. A last line without a newline is not counted.
            for (std::size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
                EXPECT_EQ(log.substr(start, log.find(' ', start) - start), test::kProxyOutgoingAddress)
                    << "a request went past the proxy";
                ++requests;
                start = end + 1;
            }
        }
        // At least one request per run is expected across the two mirrors.
        EXPECT_GE(requests, 2u);
        const std::string seen = proxy.Log();
        EXPECT_NE(
            seen.find(c.kind == test::ProxyServer::Kind::Http ? "GET http://127.0.0.1:" : "connected to"),
            std::string::npos)
            << seen;
    }

    // A proxy in the environment that is not running: --no-proxy fetches directly all the same.
    TempDir root;
    TempDir out;
    ASSERT_TRUE(WriteFile(root / "g.bin", PatternBytes(100000, 7)));
    Nginx nginx({Mirror(root.path(), "")});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    // This proxy is never started, so any request sent to its URL would fail.
    test::ProxyServer stopped(test::ProxyServer::Kind::Http);
    // This is set just before the spawn so the child inherits it, and unset right after so later
    // tests in this process do not see it.
    ASSERT_EQ(::setenv("http_proxy", stopped.Url().c_str(), 1), 0);
    const pid_t pid =
        Spawn({"n1", "-o", out.path(), "--no-proxy", nginx.Url(0, "g.bin")}, out / "direct.txt");
    ::unsetenv("http_proxy");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), 0);
    EXPECT_TRUE(ReadFile(out / "g.bin") == PatternBytes(100000, 7));
}

}  // namespace
}  // namespace orvex
