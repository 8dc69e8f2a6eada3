#include "tests/support/child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace orvex::test {

int ExitStatus(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

std::optional<int> ReapChild(pid_t pid, bool block) {
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != pid) {
        return std::nullopt;
    }
    return ExitStatus(status);
}

std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto status = ReapChild(pid)) {
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int WaitChildOrKill(pid_t pid, std::chrono::milliseconds limit) {
    if (const auto status = WaitChild(pid, limit)) {
        return *status;
    }
    ::kill(pid, SIGKILL);
    (void)ReapChild(pid, true);
    return -1;
}

int StopChild(pid_t pid, int sig, std::chrono::milliseconds limit) {
    ::kill(pid, sig);
    return WaitChildOrKill(pid, limit);
}

}  // namespace orvex::test
