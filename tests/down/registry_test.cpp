// The task registry behind the exports: registration order, stop semantics, result codes, and the
// guarantee that no task is destroyed while a stop call still uses it. Transfers here are test
// callables run through the same seam the exports use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "down/engine.h"
#include "down/exports.h"
#include "down/include/nn_down.h"
#include "down/include/nn_stop_on_start.h"
#include "tests/down/log_capture.h"
#include "tests/support/timing.h"

namespace orvex {
namespace {

using test::LogCapture;
using Clock = std::chrono::steady_clock;

// Runs test callables in place of real transfers through the same seam the exports use
// (DownN1With, DownNNWith, RunRegisteredTask), so each task is registered under its id for as long
// as its callable runs. Stop calls (NN_Stop, StopTask, StopAllTasks, New_Stop) reach a task by
// raising its StopRequested flag, and the tests show when they also wait for the task's
// m_endEvent. All tests share the one process-wide registry, so each test that registers tasks
// leaves it empty, as RegisteredTaskCount checks. The logger, the engine's counters and random
// source, and the thread-local StopOnStart scopes are checked as well. WaitUntil polls a condition
// every millisecond for up to ten seconds, then asserts it.
void WaitUntil(const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done());
}

// A block transfer that runs until its task is asked to stop, recording that it saw the stop.
struct StoppableTransfer {
    // Set before m_endEvent, so a stop call that waits for the end event returns only after this
    // reads true.
    std::atomic<bool> sawStop{false};
    // Lets a test wait until the task is registered and its loop is running before it sends a
    // stop.
    std::atomic<bool> started{false};
    // What the callable returns; the wrapper may report something else when a stop was requested.
    int result = 0;

    // Adapts the transfer to the block engine's signature; the URL list, folder, notify target, id
    // and interval are ignored.
    BlockTransferFn Block() {
        return [this](CDownN1* task, const char*, const char*, const NN_NotifyTarget*, int, unsigned) {
            return RunUntilStopped(*task);
        };
    }
    FileTransferFn File() {
        return [this](CDownNN* task, const char*, const char*, const NN_NotifyTarget*, int) {
            return RunUntilStopped(*task);
        };
    }

private:
    template <class Task>
    int RunUntilStopped(Task& task) {
        started = true;
        while (!task.StopRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sawStop = true;
        task.m_endEvent.Set();
        return result;
    }
};

TEST(RegistryTest, StopFindsTheFirstTaskRegisteredWithTheId) {
    LogCapture log;
    StoppableTransfer first;
    StoppableTransfer second;
    // Both tasks take id 5 and block until stopped, so the second registration must not replace
    // the first.
    std::thread a([&] { EXPECT_EQ(DownN1With("http://h/f\r\n", "/tmp", nullptr, 5, 0, first.Block()), 0); });
    WaitUntil([&] { return first.started.load(); });
    std::thread b([&] { EXPECT_EQ(DownN1With("http://h/f\r\n", "/tmp", nullptr, 5, 0, second.Block()), 0); });
    WaitUntil([&] { return second.started.load(); });
    ASSERT_EQ(RegisteredTaskCount(), 2);

    // first.sawStop being true right after the return shows that NN_Stop waited for the first
    // task's end event, and second.sawStop false shows it stopped only the earliest registration
    // with that id.
    EXPECT_EQ(NN_Stop(5), 1);
    EXPECT_TRUE(first.sawStop);
    EXPECT_FALSE(second.sawStop);
    a.join();
    // The entry goes when the download call returns, not when the stop is sent.
    EXPECT_EQ(RegisteredTaskCount(), 1);

    EXPECT_EQ(NN_Stop(5), 1);
    b.join();
    EXPECT_TRUE(second.sawStop);
    EXPECT_EQ(RegisteredTaskCount(), 0);
    // The two log texts differ in case ("NN_Stop" in, "NN_stop" out) and are matched exactly as
    // logged.
    EXPECT_EQ(log.Count("NN_Stop in --> id: 5"), 2);
    EXPECT_EQ(log.Count("NN_stop out <-- id: 5"), 2);
}

TEST(RegistryTest, StopWithoutAMatchingTask) {
    LogCapture log;
    // With no task under the id the result is 0 and the closing log line names the id as "null".
    EXPECT_EQ(NN_Stop(424242), 0);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"NN_Stop in --> id: 424242", "NN_stop out <-- id: null"}));
}

TEST(RegistryTest, NewStopWithNoTaskReturnsOneAfterTheSettleTime) {
    const auto start = Clock::now();
    // Even with nothing registered, New_Stop returns 1 and spends at least 100 ms before
    // returning.
    EXPECT_EQ(New_Stop(), 1);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(RegistryTest, NewStopStopsEveryTaskWithoutWaiting) {
    std::vector<std::unique_ptr<StoppableTransfer>> transfers;
    std::vector<std::thread> calls;
    for (int i = 0; i < 3; ++i) {
        transfers.push_back(std::make_unique<StoppableTransfer>());
        StoppableTransfer* t = transfers.back().get();
        // Ids 0, 1 and 2 are distinct, so one sweep has to reach three separate entries.
        calls.emplace_back([t, i] { DownNNWith("https://h/f\r\n", "/tmp", nullptr, i, t->File()); });
        WaitUntil([t] { return t->started.load(); });
    }
    // The threads are joined only afterwards; each callable ends as soon as it sees its flag.
    EXPECT_EQ(StopAllTasks(0), 1);
    for (std::thread& c : calls) {
        c.join();
    }
    for (auto& t : transfers) {
        EXPECT_TRUE(t->sawStop);
    }
}

TEST(RegistryTest, FileDownloadStoppedDuringTheTransferReturnsStopped) {
    LogCapture log;
    StoppableTransfer transfer;
    // The transfer reports success, but because its stop flag was raised the wrapper must return
    // NN_DOWN_STOPPED instead.
    transfer.result = 1;  // every file completed, but the stop flag was set
    int exitCode = 0;
    std::thread call([&] { exitCode = DownNNWith("https://h/f\r\n", "/tmp", nullptr, 7, transfer.File()); });
    WaitUntil([&] { return transfer.started.load(); });
    EXPECT_EQ(NN_Stop(7), 1);
    call.join();
    EXPECT_EQ(exitCode, NN_DOWN_STOPPED);
    EXPECT_EQ(log.Count("NN_nn in --> id: 7"), 1);
    // The logged exit code -199 is the NN_DOWN_STOPPED value returned above.
    EXPECT_EQ(log.Count("NN_nn out <-- id: 7, exit: -199"), 1);
}

TEST(RegistryTest, ResultsPassThroughWhenNotStopped) {
    // Returns 1 only if the URL list, folder and id reach the callable unchanged.
    auto file = [](CDownNN*, const char* urls, const char* dir, const NN_NotifyTarget*, int id) {
        return std::strcmp(urls, "https://h/a\r\n") == 0 && std::strcmp(dir, "/d") == 0 && id == 3 ? 1 : 0;
    };
    EXPECT_EQ(DownNNWith("https://h/a\r\n", "/d", nullptr, 3, file), 1);
    // The wrapper fills in the task's kind and a chunk size of 204800 before the callable runs,
    // and passes the interval 250 through.
    auto block = [](CDownN1* task, const char*, const char*, const NN_NotifyTarget*, int, unsigned interval) {
        return task->m_kind == kTaskKindBlock && task->m_chunkSize == 204800 && interval == 250 ? 1 : 0;
    };
    EXPECT_EQ(DownN1With("http://h/a\r\n", "/d", nullptr, 3, 250, block), 1);
}

TEST(RegistryTest, DirectoryLongerThanThePathLimitIsRejected) {
    int calls = 0;
    auto block = [&calls](CDownN1*, const char*, const char*, const NN_NotifyTarget*, int, unsigned) {
        ++calls;
        return 1;
    };
    LogCapture log;
    // One character over NN_MAX_DIRECTORY is refused with a log line before the transfer is
    // called, and the call returns 0.
    EXPECT_EQ(
        DownN1With("http://h/a\r\n", std::string(NN_MAX_DIRECTORY + 1, 'd').c_str(), nullptr, 1, 0, block),
        0);
    EXPECT_EQ(log.Count("input szPath error\n"), 1);
    EXPECT_EQ(calls, 0);
    // A folder of exactly NN_MAX_DIRECTORY characters is accepted and runs the transfer once.
    EXPECT_EQ(DownN1With("http://h/a\r\n", std::string(NN_MAX_DIRECTORY, 'd').c_str(), nullptr, 1, 0, block),
              1);
    EXPECT_EQ(calls, 1);
    // A null URL list is refused and the call returns 0.
    EXPECT_EQ(DownN1With(nullptr, "/d", nullptr, 1, 0, block), 0);
}

TEST(RegistryTest, EngineNotReady) {
    LogCapture log;
    // While the network is not ready, NN_Down_nn, NN_Stop and New_Stop each return 0 and log "init
    // fail"; readiness is restored before the log check so a failed expectation cannot leave later
    // tests without it.
    SetNetworkReady(false);
    EXPECT_EQ(NN_Down_nn("https://h/a\r\n", "/d", nullptr, 1, 500), 0);
    EXPECT_EQ(NN_Stop(1), 0);
    EXPECT_EQ(New_Stop(), 0);
    SetNetworkReady(true);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"init fail", "init fail", "init fail"}));
}

TEST(RegistryTest, StopOnATaskThatAlreadyLeftItsLoopReturnsAtOnce) {
    std::atomic<bool> leftLoop{false};
    std::atomic<bool> release{false};
    std::thread call([&] {
        DownN1With("http://h/a\r\n", "/d", nullptr, 9, 0,
                   [&](CDownN1* task, const char*, const char*, const NN_NotifyTarget*, int, unsigned) {
                       // The end event is set while the callable keeps running, as a transfer that
                       // has left its loop but not yet returned.
                       task->m_endEvent.Set();
                       leftLoop = true;
                       while (!release) {
                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       }
                       return 0;
                   });
    });
    WaitUntil([&] { return leftLoop.load(); });
    const auto start = Clock::now();
    EXPECT_EQ(NN_Stop(9), 1);
    // The end event is already set, so the stop must not block until the callable returns.
    EXPECT_LT(Clock::now() - start, test::kNoticeableDelay);
    // Letting the callable return removes the task from the registry before the test ends.
    release = true;
    call.join();
}

TEST(RegistryTest, TaskOfNeitherKindIsStoppedWithoutWaiting) {
    LogCapture log;
    std::atomic<bool> started{false};
    std::atomic<bool> sawStop{false};
    std::thread call([&] {
        // A plain CDownBase is neither a block nor a file task, so StopTask logs a type error and
        // raises the flag without waiting for any end event.
        RunRegisteredTask(std::make_unique<CDownBase>(11), [&](CDownBase& task) {
            started = true;
            while (!task.StopRequested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Hold on after the stop: a stop call that waited for the end event would hang here.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sawStop = true;
            return 0;
        });
    });
    WaitUntil([&] { return started.load(); });
    // Returns 1 while the callable is still in its 50 ms sleep; had StopTask waited for an end
    // event it would never have returned.
    EXPECT_EQ(StopTask(11, 0), 1);
    call.join();
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(log.Count("NN_stop type error"), 1);
    EXPECT_EQ(log.Count("NN_stop out <-- id: 11"), 1);
}

TEST(RegistryTest, TransferThatNeverSignalsItsEndDoesNotHangAStop) {
    std::atomic<bool> started{false};
    std::thread call([&] {
        // This callable never sets m_endEvent, so StopTask must return on the stop flag alone.
        DownN1With("http://h/a\r\n", "/d", nullptr, 12, 0,
                   [&](CDownN1* task, const char*, const char*, const NN_NotifyTarget*, int, unsigned) {
                       started = true;
                       while (!task->StopRequested()) {
                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       }
                       return 0;
                   });
    });
    WaitUntil([&] { return started.load(); });
    EXPECT_EQ(StopTask(12, 0), 1);
    call.join();
}

// Many stop calls race many short downloads with overlapping ids. A task destroyed under a stop
// call that still uses it shows up as a use-after-free (ASan) or a race (TSan).
TEST(RegistryTest, StopCallsRacingShortDownloadsNeverOutliveTheirTask) {
    constexpr int kDownloaders = 6;
    constexpr int kDownloadsEach = 40;
    constexpr int kStoppers = 4;
    LogCapture log;
    std::atomic<bool> downloadsDone{false};
    std::atomic<int> stopsThatFound{0};
    std::vector<std::thread> threads;
    for (int d = 0; d < kDownloaders; ++d) {
        threads.emplace_back([d] {
            for (int n = 0; n < kDownloadsEach; ++n) {
                // Ids cycle through 0, 1 and 2 across six threads, so several live tasks often
                // share an id.
                const int id = (d + n) % 3;
                auto transfer = [n](CDownN1* task, const char*, const char*, const NN_NotifyTarget*, int,
                                    unsigned) {
                    // Runs one to four steps of 300 µs and stops early once asked, so tasks
                    // register and leave at a high rate.
                    for (int step = 0; step < 1 + n % 4 && !task->StopRequested(); ++step) {
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                    }
                    task->m_endEvent.Set();
                    return task->StopRequested() ? 0 : 1;
                };
                // Even rounds use the block wrapper and odd rounds the file wrapper, so stops meet
                // both kinds of task.
                if (n % 2 == 0) {
                    DownN1With("http://h/a\r\n", "/d", nullptr, id, 0, transfer);
                } else {
                    DownNNWith("https://h/a\r\n", "/d", nullptr, id,
                               [](CDownNN* task, const char*, const char*, const NN_NotifyTarget*, int) {
                                   for (int step = 0; step < 3 && !task->StopRequested(); ++step) {
                                       std::this_thread::sleep_for(std::chrono::microseconds(300));
                                   }
                                   task->m_endEvent.Set();
                                   return 1;
                               });
                }
            }
        });
    }
    for (int s = 0; s < kStoppers; ++s) {
        threads.emplace_back([s, &downloadsDone, &stopsThatFound] {
            for (int n = 0; n < 2000 && !downloadsDone; ++n) {
                // About one iteration in seven sweeps every task; the others stop a single id.
                if ((n + s) % 7 == 0) {
                    StopAllTasks(0);
                } else if (StopTask((n + s) % 3, 0) == 1) {
                    ++stopsThatFound;
                }
            }
        });
    }
    for (int d = 0; d < kDownloaders; ++d) {
        threads[static_cast<std::size_t>(d)].join();
    }
    // Stoppers run until 2000 iterations or until every download has returned, whichever comes
    // first.
    downloadsDone = true;
    for (std::size_t t = kDownloaders; t < threads.size(); ++t) {
        threads[t].join();
    }
    // Every download has returned, so no entry may be left behind by a stop that raced its
    // removal.
    EXPECT_EQ(RegisteredTaskCount(), 0);
    // Shows that the race actually happened: at least one targeted stop found a live task.
    EXPECT_GT(stopsThatFound.load(), 0);
}

TEST(EngineLogTest, PrefixCutAndWholeLines) {
    LogCapture log;
    EngineLog("re: %d", 7);
    EngineLog("%s", std::string(3000, 'x').c_str());
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The prefix is two pairs of digits, a space, three pairs joined by colons, then two tabs.
    const std::regex prefix(R"(^\d\d-\d\d \d\d:\d\d:\d\d\t\t)");
    EXPECT_TRUE(std::regex_search(lines[0], prefix)) << lines[0];
    // The message keeps no trailing newline, because EngineLog adds none.
    EXPECT_EQ(lines[0].substr(LogCapture::kPrefixLength), "re: 7");  // no line break added
    // A 3000-character message is cut to 1023 characters after the prefix.
    EXPECT_EQ(lines[1].size(), LogCapture::kPrefixLength + 1023);
    EXPECT_TRUE(std::regex_search(lines[1], prefix));
}

TEST(EngineLogTest, LinesOfManyThreadsArriveWhole) {
    LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int n = 0; n < 200; ++n) {
                // Four threads of 200 lines each give 800 messages, each one line of 100 copies of
                // the thread's letter.
                EngineLog("thread %d line %d %s\n", t, n,
                          std::string(100, static_cast<char>('a' + t)).c_str());
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 800u);
    // The backreference requires all 100 letters to match, so any interleaving of two threads'
    // text breaks the match.
    const std::regex whole(R"(^thread (\d) line \d+ ([a-d])\2{99}\n$)");
    for (const std::string& m : messages) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(m, match, whole)) << m;
        // The letter must be the thread's own: 'a' for thread 0, 'b' for 1, and so on.
        EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str()));
    }
}

TEST(EngineLogTest, DefaultSinkWritesOneLineToStandardError) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    EngineLog("to stderr %d\n", 42);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipeFds[1]);
    char buffer[256] = {};
    // Reads at most 255 bytes, so the buffer stays terminated for the string conversion.
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer - 1);
    ::close(pipeFds[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer).substr(LogCapture::kPrefixLength), "to stderr 42\n");
}

TEST(EngineStateTest, CountersArePreIncrementedAndTheEngineStarted) {
    EXPECT_TRUE(NetworkReady());
    // Each counter hands out values starting at 1 or above, rising by one per call.
    const std::int32_t record = NextFileRecordId();
    EXPECT_GE(record, 1);
    EXPECT_EQ(NextFileRecordId(), record + 1);
    const std::int32_t connection = NextConnectionId();
    EXPECT_GE(connection, 1);
    EXPECT_EQ(NextConnectionId(), connection + 1);
}

// The supervisor picks a slow block by EngineRandom() % candidates: every candidate of a small set
// must come up, about as often as the others.
TEST(EngineStateTest, RandomPicksSpreadOverSmallSets) {
    constexpr int kDraws = 6000;
    for (int candidates : {2, 3, 5, 8}) {
        std::vector<int> hits(static_cast<std::size_t>(candidates), 0);
        for (int i = 0; i < kDraws; ++i) {
            ++hits[static_cast<std::size_t>(EngineRandom()) % hits.size()];
        }
        // For 6000 draws the fair share is 3000 for two candidates and 750 for eight; each must
        // land strictly between half and one and a half times it.
        const int fair = kDraws / candidates;
        for (int c = 0; c < candidates; ++c) {
            EXPECT_GT(hits[static_cast<std::size_t>(c)], fair / 2) << c << " of " << candidates;
            EXPECT_LT(hits[static_cast<std::size_t>(c)], fair * 3 / 2) << c << " of " << candidates;
        }
    }
}

// Which scopes make a task registering on this thread start stopped: any open one whose predicate
// holds, on this thread, and only while it is open.
TEST(StopOnStart, ATaskStartsStoppedWhileAScopeOfItsThreadHolds) {
    const auto registersStopped = [] {
        // The third argument receives whether the task was registered already stopped; the
        // callable itself does not decide the result.
        bool stopped = false;
        RunRegisteredTask(
            std::make_unique<CDownNN>(31), [](CDownBase& task) { return task.StopRequested() ? 1 : 0; },
            &stopped);
        return stopped;
    };
    struct Row {
        const char* name;
        std::function<bool()> run;  // registers one task under the row's scopes
        bool stopped;
    };
    const std::vector<Row> rows = {
        {"no scope", registersStopped, false},
        {"a scope that holds",
         [&] {
             const StopOnStart scope([] { return true; });
             return registersStopped();
         },
         true},
        {"a scope that does not hold",
         [&] {
             const StopOnStart scope([] { return false; });
             return registersStopped();
         },
         false},
        {"the inner scope holds",
         [&] {
             const StopOnStart outer([] { return false; });
             const StopOnStart inner([] { return true; });
             return registersStopped();
         },
         true},
        {"the outer scope holds",
         [&] {
             const StopOnStart outer([] { return true; });
             const StopOnStart inner([] { return false; });
             return registersStopped();
         },
         true},
        {"a scope that holds has ended",
         [&] {
             const StopOnStart outer([] { return false; });
             {
                 const StopOnStart inner([] { return true; });
             }
             return registersStopped();
         },
         false},
        {"another thread's scope holds",
         [&] {
             // The other thread keeps its holding scope open until this thread has registered its
             // own task.
             std::atomic<bool> open{false};
             std::atomic<bool> done{false};
             std::thread other([&] {
                 const StopOnStart scope([] { return true; });
                 open = true;
                 WaitUntil([&] { return done.load(); });
             });
             WaitUntil([&] { return open.load(); });
             const bool stopped = registersStopped();
             done = true;
             other.join();
             return stopped;
         },
         false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.run(), row.stopped) << row.name;
    }
    EXPECT_EQ(RegisteredTaskCount(), 0);
}

// New_Stop reaches only the tasks registered when it sweeps. A caller that raises its own stop and
// then calls New_Stop once ends a call racing it in every order: registered before the sweep, the
// sweep finds it; after, its scope makes it start stopped. Without the scope, a call that registers
// late would run until the transfer below gives up after five seconds.
TEST(StopOnStart, OneNewStopEndsACallRegisteringAroundIt) {
    LogCapture log;  // the log lines of 200 calls stay out of the test's output
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> paused{false};
        int rc = 0;
        std::thread caller([&] {
            // The predicate reads paused when the task registers, so it holds only if the main
            // thread has already raised its own stop.
            const StopOnStart scope([&paused] { return paused.load(); });
            // Between 0 and 300 yields shift the registration to before, during or after the sweep
            // below.
            for (int spin = 0; spin < round % 7 * 50; ++spin) {
                std::this_thread::yield();  // moves the registration around the stop
            }
            rc = DownNNWith("https://h/f\r\n", "/tmp", nullptr, 32, [](CDownNN* task, auto...) {
                const auto until = Clock::now() + std::chrono::seconds(5);
                while (!task->StopRequested() && Clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return 1;
            });
        });
        // Raised before the sweep, so a registration the sweep misses still starts stopped.
        paused.store(true);
        EXPECT_EQ(StopAllTasks(0), 1);
        caller.join();
        // Either path must end the transfer early as stopped; a missed stop would instead run five
        // seconds and return 1.
        ASSERT_EQ(rc, NN_DOWN_STOPPED) << "round " << round;
    }
    EXPECT_EQ(RegisteredTaskCount(), 0);
}

}  // namespace
}  // namespace orvex
