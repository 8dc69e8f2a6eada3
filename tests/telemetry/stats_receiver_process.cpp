/*
 * Runs the stats receiver script as a child process bound to a loopback port, so tests can post
 * events to it and read back what it recorded. The constructor spawns the script with its stdout
 * sent into a pipe and learns the port from the first line printed there. Port() stays 0 when
 * spawning or that read fails. Tests send to EventUrl(), or send raw bytes with RawHttpExchange
 * and check the code with HttpStatusOf, then read the output file through Lines or WaitForLines.
 * Stop, also run by the destructor, ends the child once.
 */
#include "tests/telemetry/stats_receiver_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

// Passed to posix_spawnp so the receiver inherits the test's environment, PATH included.
extern char** environ;

namespace orvex::test {
namespace {

// Reads the first line from fd, waiting at most timeoutMs in total.
std::string ReadFirstLine(int fd, int timeoutMs) {
    // Bytes are gathered until a newline arrives, the deadline passes, or the pipe reaches end of
    // file.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd p{fd, POLLIN, 0};
        // The remaining time is recomputed on every pass, so several short reads still share one
        // timeoutMs budget; a poll timeout or error ends the wait.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero means the child closed its stdout, for example by exiting before it printed a port.
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    // Without a newline, find returns npos and substr keeps everything read, so a partial line
    // such as "438" is returned as it stands.
    return line.substr(0, line.find('\n'));
}

}  // namespace

StatsReceiverProcess::StatsReceiverProcess(const std::string& key, const std::string& secret,
                                           const std::string& outFile, int maxSkewSeconds, double holdSeconds)
    : outFile_(outFile) {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of any other child; the dup2 below still gives this child
    // a stdout without that flag. On failure pid_ stays -1 and port_ stays 0.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return;
    }
    const std::string script = SourceDir() + "/tools/stats-receiver/stats_receiver.py";
    // Port "0" leaves the choice of port to the receiver, which reports it as its first line of
    // output.
    std::vector<std::string> args{"python3",    script,
                                  "--port",     "0",
                                  "--key",      key,
                                  "--secret",   secret,
                                  "--out",      outFile,
                                  "--max-skew", std::to_string(maxSkewSeconds),
                                  "--hold",     std::to_string(holdSeconds)};
    // posix_spawnp takes mutable char*, which point into args, so args must outlive the spawn
    // call.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout becomes the write end; both original descriptors are then closed so
    // only stdout holds the pipe.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    // The system's interpreter when there is one: wrappers found first on PATH can take a second
    // to start.
    const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    if (::posix_spawnp(&pid_, python, &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (pid_ > 0) {
        const std::string first = ReadFirstLine(pipeFds[0], 10000);
        // atoi returns 0 for text that is not a number, which matches the "did not start" value of
        // port_.
        port_ = first.empty() ? 0 : std::atoi(first.c_str());
    }
    ::close(pipeFds[0]);
}

StatsReceiverProcess::~StatsReceiverProcess() {
    Stop();
}

std::string StatsReceiverProcess::EventUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/mobile/event";
}

int StatsReceiverProcess::Stop() {
    // A second Stop, or a Stop after a failed spawn, returns -1 without signalling anything.
    if (pid_ <= 0) {
        return -1;
    }
    const int status = test::StopChild(pid_, SIGTERM, std::chrono::seconds(10));
    // Clearing pid_ keeps the destructor's Stop from signalling the same pid again.
    pid_ = -1;
    return status;
}

std::vector<std::string> StatsReceiverProcess::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(outFile_));
    // getline also yields a last line that has no trailing newline, so a record still being
    // written can show up cut short.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> StatsReceiverProcess::WaitForLines(std::size_t n) const {
    std::vector<std::string> lines = Lines();
    // At most 1000 waits of 10 ms, about 10 s; if fewer than n lines have arrived by then, what is
    // there is returned, and callers must check the size.
    for (int i = 0; i < 1000 && lines.size() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = Lines();
    }
    return lines;
}

std::string RawHttpExchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return {};
    }
    // The 10 s receive timeout ends a recv that gets no data, which bounds the read loop when the
    // peer never closes; the setsockopt result is not checked.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // The loop ends when the peer closes (0), on error, or on the receive timeout (-1).
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

int HttpStatusOf(const std::string& answer) {
    // In "HTTP/1.1 404 Not Found" the code starts at offset 9, and atoi stops at the space, giving
    // 404; the 12-byte minimum ensures three characters follow that offset.
    if (answer.rfind("HTTP/", 0) != 0 || answer.size() < 12) {
        return 0;
    }
    return std::atoi(answer.c_str() + 9);
}

}  // namespace orvex::test
