/*
 * Process helpers for tests. SpawnChild forks, redirects the standard streams and execs; the child
 * dies with the test process. ReapChild polls or blocks on waitpid and turns the status into one
 * number through ExitStatus. WaitChild polls every 10 ms until a deadline, and WaitChildOrKill and
 * StopChild kill and reap a child that overruns, so none is left unreaped. RunShell starts bash
 * through posix_spawn and waits the same way. PortAccepts probes a loopback port, and RandomBytes
 * gives repeatable bytes from mt19937.
 */
#include "tests/support/child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <thread>

extern char** environ;

namespace orvex::test {

pid_t SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                 const std::string& outputFile, bool append) {
    // Everything the child needs is made before fork: between fork and exec only system calls, as
    // tests have threads.
    std::vector<std::string> args = argv;
    // The char* arrays point into the copies args and vars, which must stay alive until execve in
    // the child.
    std::vector<char*> argp;
    for (auto& arg : args) {
        argp.push_back(arg.data());
    }
    argp.push_back(nullptr);
    std::vector<std::string> vars = env != nullptr ? *env : std::vector<std::string>();
    std::vector<char*> envp;
    for (auto& var : vars) {
        envp.push_back(var.data());
    }
    envp.push_back(nullptr);
    char* const* childEnv = env != nullptr ? envp.data() : environ;
    // The opened descriptors close on exec; the dup2 copies on 0, 1 and 2 do not, so the child
    // keeps only those.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the child was already moved to a new parent
        // and would never get the signal, so it leaves here.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int out = ::open(outputFile.c_str(), flags, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // If either open fails, the child keeps the test's own streams.
        if (out >= 0 && in >= 0) {
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(argp[0], argp.data(), childEnv);
        ::_exit(127);
    }
    return pid;
}

bool PortAccepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

int ExitStatus(int waitStatus) {
    // For example, a child killed by SIGKILL (9) gives 137.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

std::optional<int> ReapChild(pid_t pid, bool block) {
    int status = 0;
    pid_t done;
    do {
        // Retried on EINTR; with WNOHANG, waitpid returns 0 while the child runs, which gives
        // nullopt below.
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
        // Because of the 10 ms poll, an exit is noticed up to about 10 ms late.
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

int RunShell(const std::string& command, int limitSeconds, bool quiet) {
    std::string shell = "/bin/bash";
    std::string dashC = "-c";
    std::string line = command;
    // argv needs non-const char*, hence the string copies.
    char* argv[] = {shell.data(), dashC.data(), line.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        // In the child, /dev/null is opened onto standard output before bash starts.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, shell.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    return WaitChildOrKill(pid, std::chrono::seconds(limitSeconds));
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        // Keeps the low byte of each 32-bit draw.
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

}  // namespace orvex::test
