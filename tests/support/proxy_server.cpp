/*
 * Runs an HTTP proxy (tinyproxy) or a SOCKS5 proxy (microsocks) on a loopback port for tests, with
 * an optional user and password. The constructor only makes a private folder and picks a free
 * port. Start must be called to launch the process, which writes its output into that folder, and
 * Stop or the destructor ends it.
 */
#include "tests/support/proxy_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace orvex::test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ProxyServer::ProxyServer(Kind kind, std::string user, std::string password)
    : kind_(kind), user_(std::move(user)), password_(std::move(password)) {
    std::string base = std::filesystem::temp_directory_path().string() + "/orvex-proxy-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) {
        error_ = "cannot make the proxy's folder";
        return;
    }
    dir_ = base + "/";
    // A failure leaves port_ at 0, which Start treats as unusable.
    const std::vector<int> ports = FreePorts(1);
    if (ports.empty()) {
        error_ = "no free port";
        return;
    }
    port_ = ports.front();
}

ProxyServer::~ProxyServer() {
    Stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string ProxyServer::UrlWith(const std::string& user, const std::string& password) const {
    const std::string credentials = user.empty() ? std::string() : user + ":" + password + "@";
    return (kind_ == Kind::Http ? "http://" : "socks5://") + credentials +
           "127.0.0.1:" + std::to_string(port_);
}

std::string ProxyServer::Log() const {
    // tinyproxy writes to the LogFile named in its configuration; microsocks output goes to the
    // console file.
    return ReadFile(dir_ + (kind_ == Kind::Http ? "tinyproxy.log" : "console.log"));
}

bool ProxyServer::Start() {
    // Starting again while the proxy runs is a no-op that reports success.
    if (pid_ > 0) {
        return true;
    }
    if (port_ == 0) {
        return false;
    }
    const std::string console = dir_ + "console.log";
    std::vector<std::string> args;
    if (kind_ == Kind::Http) {
        const std::string conf = dir_ + "tinyproxy.conf";
        std::ofstream out(conf, std::ios::trunc);
        // The file is closed at the end of this block, before the process starts and reads it.
        // Both proxies bind their outgoing connections to kProxyOutgoingAddress: Bind here, -b for
        // microsocks.
        out << "Port " << port_ << "\nListen 127.0.0.1\nBind " << kProxyOutgoingAddress
            << "\nTimeout 60\nLogFile \"" << dir_ << "tinyproxy.log\"\nLogLevel Info\nMaxClients 100\n"
            << "Allow 127.0.0.1\nViaProxyName \"tinyproxy\"\n";
        if (!user_.empty()) {
            out << "BasicAuth " << user_ << " " << password_ << "\n";
        }
        if (!out) {
            error_ = "cannot write " + conf;
            return false;
        }
        args = {"/usr/bin/tinyproxy", "-d", "-c", conf};
    } else {
        args = {"/usr/bin/microsocks", "-i", "127.0.0.1",          "-p",
                std::to_string(port_), "-b", kProxyOutgoingAddress};
        if (!user_.empty()) {
            args.insert(args.end(), {"-u", user_, "-P", password_});
        }
    }
    // The console log is appended to, so output from earlier starts stays readable.
    const pid_t pid = SpawnChild(args, nullptr, console, /*append=*/true);
    if (pid < 0) {
        error_ = "cannot start " + args[0];
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        // An exit before the port accepts is a start-up failure, and the console output goes into
        // error_.
        if (ReapChild(pid).has_value()) {
            error_ = args[0] + " exited at start-up:\n" + ReadFile(console);
            return false;
        }
        if (PortAccepts(port_)) {
            pid_ = pid;
            error_.clear();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Killed here because pid_ is not yet set, so Stop would not reach this process.
    StopChild(pid, SIGKILL, std::chrono::seconds(5));
    error_ = args[0] + " did not start listening within 10 s:\n" + ReadFile(console);
    return false;
}

void ProxyServer::Stop() {
    if (pid_ <= 0) {
        return;
    }
    StopChild(pid_, SIGTERM, std::chrono::seconds(5));
    pid_ = -1;
}

}  // namespace orvex::test
