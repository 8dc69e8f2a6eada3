// The extraction yields to the user's own work: the thread that runs it and every thread 7-Zip's
// library starts to decode run nicer and at the lowest best-effort I/O level, seen from inside the
// extraction in /proc; the thread that asked for the extraction keeps its priority.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/ioprio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "platform/files.h"
#include "platform/thread_priority.h"
#include "tests/support/temp_dir.h"
#include "tests/workflow/extract_fixtures.h"
#include "workflow/extract_archive.h"

namespace orvex {
namespace {

using test::TempDir;

struct TaskPriority {
    int nice = 0;
    long io = -1;
};

std::set<int> Tasks() {
    std::set<int> tasks;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                tasks.insert(std::atoi(entry->d_name));
            }
        }
        ::closedir(dir);
    }
    return tasks;
}

// The task's nice value from its stat line (field 19, counted after the command's closing bracket),
// and its I/O priority; nothing when the task has ended meanwhile.
std::optional<TaskPriority> PriorityOf(int tid) {
    const std::string stat = test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Fields 3 to 19: state, ppid, ..., priority, nice.
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    TaskPriority p;
    p.nice = std::atoi(field.c_str());
    p.io = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid);
    return p;
}

// Looks at every thread that did not exist before the extraction, each time the extraction reports.
class WatchingSink : public ISevenZipCallback {
public:
    explicit WatchingSink(std::set<int> before) : m_before(std::move(before)) {}

    int SetTotal(std::uint64_t) override { return 0; }
    int SetCompleted(const std::uint64_t*) override {
        Look();
        return 0;
    }
    int FileDone(const std::string&) override {
        Look();
        return 0;
    }

    std::map<int, TaskPriority> Seen() {
        std::lock_guard guard(m_lock);
        return m_seen;
    }

private:
    void Look() {
        std::lock_guard guard(m_lock);
        for (int tid : Tasks()) {
            if (m_before.count(tid) == 0) {
                if (const std::optional<TaskPriority> p = PriorityOf(tid)) {
                    m_seen[tid] = *p;
                }
            }
        }
    }

    const std::set<int> m_before;
    std::mutex m_lock;
    std::map<int, TaskPriority> m_seen;
};

std::string Incompressible(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen() & 0x3f);  // some redundancy, so that each method has work
    }
    return s;
}

// Methods whose decoders the library runs on threads of its own when it may (several LZMA2 blocks,
// BZip2's blocks), and one it decodes on the caller's thread.
TEST(ExtractPriority, TheExtractionAndItsDecodingThreadsRunLowerTheCallerDoesNot) {
    struct Row {
        const char* method;
        std::vector<std::string> switches;
    };
    const Row rows[] = {
        {"lzma2 in blocks", {"-m0=LZMA2:d=1m:c=1m", "-mmt=4", "-mx=1"}},
        {"bzip2", {"-m0=BZip2", "-mmt=4"}},
        {"lzma", {"-m0=LZMA", "-mx=1"}},
    };
    TempDir dir;
    const std::string source = dir / "src";
    ASSERT_TRUE(MakeDirectories(source));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(
            test::WriteFile(source + "/part" + std::to_string(i) + ".bin", Incompressible(2 << 20, i)));
    }
    const int callerNice = ThisThreadNice();
    const int callerIo = ThisThreadIoPriority();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        const std::string archive = dir / (std::string(row.method) + ".7z");
        ASSERT_TRUE(test::Make7z(source, archive, row.switches));
        const std::string out = dir / (std::string(row.method) + "-out");
        WatchingSink sink(Tasks());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = ExtractArchive(out.c_str(), archive.c_str(), &sink);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(result, kExtractOk);
        EXPECT_EQ(test::ReadFile(out + "/part3.bin"), test::ReadFile(source + "/part3.bin"));

        const std::map<int, TaskPriority> seen = sink.Seen();
        ASSERT_FALSE(seen.empty()) << "the extraction ran on a thread of its own";
        for (const auto& [tid, p] : seen) {
            EXPECT_GE(p.nice, kBackgroundNice) << "thread " << tid;
            EXPECT_EQ(p.io, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, kBackgroundIoLevel)) << "thread " << tid;
        }
        std::printf("[ figures ] %s: %zu thread(s) of the extraction seen, each at nice >= %d, I/O BE/%d\n",
                    row.method, seen.size(), kBackgroundNice, kBackgroundIoLevel);
        EXPECT_EQ(ThisThreadNice(), callerNice);
        EXPECT_EQ(ThisThreadIoPriority(), callerIo);
    }
}

}  // namespace
}  // namespace orvex
