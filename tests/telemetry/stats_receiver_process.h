// The project's statistics receiver (tools/stats-receiver) run as a child process on loopback for
// the length of a test, plus a raw HTTP exchange for feeding it hand-made requests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvex::test {

class StatsReceiverProcess {
public:
    // Starts the receiver with its own key and secret, recording into `outFile`; Port() is 0 when
    // it did not start (the first line it prints is its port).
    // holdSeconds delays each answer (the report is recorded on arrival).
    StatsReceiverProcess(const std::string& key, const std::string& secret, const std::string& outFile,
                         int maxSkewSeconds = 300, double holdSeconds = 0);
    ~StatsReceiverProcess();
    StatsReceiverProcess(const StatsReceiverProcess&) = delete;
    StatsReceiverProcess& operator=(const StatsReceiverProcess&) = delete;

    int Port() const { return port_; }
    std::string EventUrl() const;
    // Sends SIGTERM and returns the exit status (128 + the signal that ended it; -1 when it did not
    // end within 10 s).
    int Stop();

    // The recorded lines; WaitForLines polls (bounded, about 10 s) until at least n are there.
    std::vector<std::string> Lines() const;
    std::vector<std::string> WaitForLines(std::size_t n) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string outFile_;
};

// Sends `request` to 127.0.0.1:port and returns everything the peer answered before closing
// (at most 10 s).
std::string RawHttpExchange(int port, const std::string& request);
// The status code of an answer's first line, or 0.
int HttpStatusOf(const std::string& answer);

}  // namespace orvex::test
