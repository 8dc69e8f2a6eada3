#include "platform/thread_priority.h"

#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace orvex {
namespace {

std::atomic<bool> g_niceRefused{false};
std::atomic<bool> g_ioRefused{false};

void LogRefusalOnce(std::atomic<bool>& said, const char* what, int error) {
    if (said.exchange(true)) {
        return;
    }
    const std::string line = std::string("priority: ") + what + " refused (" + std::strerror(error) +
                             "); the installer's background work keeps the normal priority\n";
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

id_t ThisThreadId() {
    return static_cast<id_t>(::syscall(SYS_gettid));
}

}  // namespace

int ThisThreadNice() {
    errno = 0;
    // -1 is a valid nice value: errno tells a failure apart.
    const int nice = ::getpriority(PRIO_PROCESS, ThisThreadId());
    return errno == 0 ? nice : 0;
}

int ThisThreadIoPriority() {
    const long value = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, static_cast<int>(ThisThreadId()));
    return value < 0 ? -1 : static_cast<int>(value);
}

void LowerThisThreadPriority() {
    // On Linux PRIO_PROCESS with a thread id names that thread alone.
    const id_t tid = ThisThreadId();
    const int nice = std::max(ThisThreadNice(), kBackgroundNice);
    if (::setpriority(PRIO_PROCESS, tid, nice) != 0) {
        LogRefusalOnce(g_niceRefused, "setpriority", errno);
    }
    // A thread someone put in the idle class already yields more than this would.
    const int io = ThisThreadIoPriority();
    if (io >= 0 && IOPRIO_PRIO_CLASS(io) == IOPRIO_CLASS_IDLE) {
        return;
    }
    if (::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, static_cast<int>(tid),
                  IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, kBackgroundIoLevel)) != 0) {
        LogRefusalOnce(g_ioRefused, "ioprio_set", errno);
    }
}

void RunAtBackgroundPriority(const std::function<void()>& body) {
    std::thread worker;
    try {
        worker = std::thread([&body] {
            LowerThisThreadPriority();
            body();
        });
    } catch (const std::system_error&) {
        // No thread to spare: the work still gets done, at the caller's priority.
        body();
        return;
    }
    worker.join();
}

}  // namespace orvex
