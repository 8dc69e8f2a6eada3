// A program under test run as a child process with its own environment and folder, its standard
// output read line by line as it comes (standard error goes to a file), and signals sent to it
// alone. The child dies with the harness (PR_SET_PDEATHSIG), so an interrupted matrix leaves no
// installer behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvex::faults {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program's path. env replaces the named variables of the harness's own.
    bool Start(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& env, const std::string& folder,
               const std::string& stderrFile);

    // The next line of standard output, waiting at most timeoutMs; nothing on time-out or once the
    // output has ended. Every line read is kept in Transcript().
    std::optional<std::string> NextLine(int timeoutMs);
    // Reads (and keeps) lines until the given moment or the end of the output.
    void ReadUntil(std::chrono::steady_clock::time_point until);

    void Signal(int sig) const;
    // True once the child has ended and its output is read to the end.
    bool Ended();
    // Waits for the end at most timeoutMs; the exit status (128 + signal for a killed child), -1 while
    // still running.
    int Wait(int timeoutMs);
    int ExitStatus() const { return status_; }

    const std::string& Transcript() const { return transcript_; }
    const std::vector<std::string>& Lines() const { return lines_; }

private:
    bool Reap(bool block);

    pid_t pid_ = -1;
    int out_ = -1;
    bool outputEnded_ = false;
    bool reaped_ = false;
    int status_ = -1;
    std::string pending_;
    std::string transcript_;
    std::vector<std::string> lines_;
};

}  // namespace orvex::faults
