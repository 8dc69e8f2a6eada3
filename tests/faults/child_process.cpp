/*
 * Runs a program as a child process with the harness's environment plus overrides, its own working
 * folder, standard output on a pipe and standard error appended to a file. NextLine drains the
 * pipe into pending_ and hands out whole lines, recording each one in transcript_ and lines_.
 * ReadUntil and Wait build on NextLine. Whether the child has ended is tracked apart from the
 * output: Reap sets reaped_ and status_, while outputEnded_ marks the end of the pipe. Start must
 * succeed before any other call has a child to act on.
 */
#include "tests/faults/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "tests/support/child.h"

extern char** environ;

namespace orvex::faults {

// Only an unreaped child is killed, since a reaped pid may already belong to another process.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        Reap(true);
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::string& folder, const std::string& stderrFile) {
    // Everything the child needs is made before fork: between fork and exec only async-signal-safe
    // calls, as the harness has threads (the fault server's).
    std::map<std::string, std::string> vars;
    // Each entry is split at its first '=', so "A=b=c" gives name A and value "b=c"; entries
    // without '=' are dropped.
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr) {
            vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
        }
    }
    // Map keys make a caller's value replace the harness's value of the same name.
    for (const auto& [name, value] : env) {
        vars[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : vars) {
        envText.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    // These pointers into envText and args stay valid because neither vector changes before
    // execve.
    for (auto& text : envText) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) {
        argp.push_back(arg.data());
    }
    argp.push_back(nullptr);

    int pipeFds[2];
    // With O_CLOEXEC, only the dup2 copy on descriptor 1 carries the write end past exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    // If the file cannot be opened, errFd is -1 and the child keeps the harness's standard error.
    const int errFd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The harness died before prctl took effect, so the death signal would never come.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(pipeFds[1], 1);
        if (errFd >= 0) {
            ::dup2(errFd, 2);
        }
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(127);
        }
        // The harness may have blocked signals; the program starts with none blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (errFd >= 0) {
        ::close(errFd);
    }
    // On a failed fork, pid_ stays negative, so Signal and the destructor leave it alone.
    if (pid_ < 0) {
        ::close(pipeFds[0]);
        return false;
    }
    out_ = pipeFds[0];
    return true;
}

std::optional<std::string> ChildProcess::NextLine(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Whole lines go first: with pending_ "a\nb", this returns "a" and keeps "b" until more
        // bytes or the end.
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            transcript_ += line + "\n";
            lines_.push_back(line);
            return line;
        }
        if (outputEnded_) {
            if (!pending_.empty()) {
                std::string line;
                line.swap(pending_);
                transcript_ += line + "\n";
                lines_.push_back(line);
                return line;
            }
            return std::nullopt;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            return std::nullopt;
        }
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        // A time-out, error or interruption loops back to the deadline check.
        if (ready <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            outputEnded_ = true;
        }
    }
}

void ChildProcess::ReadUntil(std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        // Stops early only once the output has ended and every buffered byte has been handed out
        // as a line.
        if (left <= 0 || (outputEnded_ && pending_.empty())) {
            return;
        }
        NextLine(static_cast<int>(left));
    }
}

void ChildProcess::Signal(int sig) const {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, sig);
    }
}

bool ChildProcess::Reap(bool block) {
    if (reaped_) {
        return true;
    }
    // Without blocking, this yields nothing while the child still runs.
    const auto status = test::ReapChild(pid_, block);
    if (!status) {
        return false;
    }
    reaped_ = true;
    status_ = *status;
    return true;
}

bool ChildProcess::Ended() {
    // A grandchild could hold the pipe open, so the end is the child's, not the output's.
    return Reap(false);
}

int ChildProcess::Wait(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reading while waiting keeps the pipe drained, so a child blocked on a full pipe can still
    // finish.
    while (!Reap(false)) {
        if (std::chrono::steady_clock::now() >= until) {
            return -1;
        }
        NextLine(50);
    }
    // What the child wrote before it ended.
    while (!outputEnded_ || !pending_.empty()) {
        // A time-out with the pipe still open, for example held by a grandchild, stops the
        // draining instead of looping.
        if (!NextLine(200) && !outputEnded_) {
            break;
        }
    }
    return status_;
}

}  // namespace orvex::faults
