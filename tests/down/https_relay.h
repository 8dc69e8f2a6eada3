// A TCP relay on 127.0.0.1 in front of a loopback server, for faults that must happen inside a TLS
// stream: the bytes pass through untouched (so the handshake and the certificate are the server's)
// until the first connection whose answer grows past a given size; there the relay either falls
// silent with both ends open (stall) or closes both ends (drop). Connections after that one pass
// untouched, so a second call through the same relay sees a healthy server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::test {

class TcpRelay {
public:
    enum class Fault { kStall, kDrop };

    TcpRelay(int targetPort, std::int64_t passBytes, Fault fault);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    bool ok() const { return port_ > 0; }
    int Port() const { return port_; }
    // "https://127.0.0.1:<relay port>/<path>".
    std::string Url(const std::string& path) const;
    // True once the fault has hit a connection.
    bool FaultHappened() const { return faultUsed_.load(); }

private:
    void AcceptLoop();
    void Pipe(int client);

    const int targetPort_;
    const std::int64_t passBytes_;
    const Fault fault_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> faultUsed_{false};
    std::mutex mutex_;
    std::vector<std::thread> pipes_;
    std::thread acceptor_;
};

}  // namespace orvex::test
