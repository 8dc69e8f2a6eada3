/*
 * Starts and watches a real nginx for tests. The constructor makes a private temporary folder,
 * then Start picks free loopback ports, writes a configuration from the server list and spawns
 * nginx. It waits until every port accepts, and retries with new ports when a port was taken in
 * between. Each server block logs to its own access file in a fixed format that Accesses reads
 * back line by line. The destructor stops the process and deletes the folder.
 */
#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace orvex::test {
namespace {

using Clock = std::chrono::steady_clock;

// The first executable of these paths wins; otherwise the bare name "nginx" goes to SpawnChild.
std::string NginxBinary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(p, X_OK) == 0) {
            return p;
        }
    }
    return "nginx";
}

// Parses: METHOD URI STATUS "RANGE" BYTES (the URI may hold spaces, the others never do).
bool ParseAccess(const std::string& line, NginxAccess& out) {
    auto close = line.rfind('"');
    if (close == std::string::npos || close == 0) {
        return false;
    }
    auto open = line.rfind('"', close - 1);
    if (open == std::string::npos) {
        return false;
    }
    out.range = line.substr(open + 1, close - open - 1);
    if (out.range == "-") {
        out.range.clear();
    }
    out.bytesSent = std::strtoll(line.c_str() + close + 1, nullptr, 10);
    std::string head = line.substr(0, open);
    while (!head.empty() && head.back() == ' ') {
        head.pop_back();
    }
    auto firstSpace = head.find(' ');
    auto lastSpace = head.rfind(' ');
    if (firstSpace == std::string::npos || lastSpace <= firstSpace) {
        return false;
    }
    out.method = head.substr(0, firstSpace);
    out.uri = head.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    out.status = std::atoi(head.c_str() + lastSpace + 1);
    return true;
}

}  // namespace

// Every socket stays bound until the loop ends, so the kernel cannot hand out the same port twice.
// All sockets are closed before returning so nginx can bind the ports. Any failure yields an empty
// list rather than fewer ports.
std::vector<int> FreePorts(std::size_t count) {
    std::vector<int> fds;
    std::vector<int> ports;
    for (std::size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            break;
        }
        fds.push_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            break;
        }
        ports.push_back(ntohs(addr.sin_port));
    }
    for (int fd : fds) {
        ::close(fd);
    }
    if (ports.size() != count) {
        ports.clear();
    }
    return ports;
}

Nginx::Nginx(std::vector<NginxServer> servers, std::string httpDirectives)
    : servers_(std::move(servers)), httpDirectives_(std::move(httpDirectives)) {
    std::string base = std::filesystem::temp_directory_path().string() + "/orvex-nginx-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700; the chmod that
    // follows lets other users enter and read it.
    if (::mkdtemp(base.data()) == nullptr) {
        error_ = "cannot make the server folder";
        return;
    }
    ::chmod(base.c_str(), 0755);
    dir_ = base + "/";
    std::filesystem::create_directories(dir_ + "tmp");
    // Checked before Start, so a TLS server without the test CA fails early: pid_ stays -1 and
    // ok() reports false with this error.
    for (const auto& s : servers_) {
        if (s.tls != NginxTls::None && !GetTestCa().ok) {
            error_ = "no test CA: " + GetTestCa().error;
            return;
        }
    }
    Start();
}

Nginx::~Nginx() {
    Stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string Nginx::Url(std::size_t server, const std::string& path, const std::string& host) const {
    std::string scheme = servers_.at(server).tls == NginxTls::None ? "http" : "https";
    // One leading slash is dropped and one added, so "pkg/a" and "/pkg/a" give the same URL. An
    // unknown server index throws from at().
    std::string p = !path.empty() && path.front() == '/' ? path.substr(1) : path;
    return scheme + "://" + host + ":" + std::to_string(Port(server)) + "/" + p;
}

std::string Nginx::Config() const {
    const TestCa& ca = GetTestCa();
    std::ostringstream c;
    // daemon off and master_process off keep nginx in the foreground as a single process, so the
    // pid SpawnChild returns is the server itself.
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    if (::geteuid() == 0) {
        c << "user root;\n";
    }
    // Paths are built from dir_, which ends in '/'. ports_ must already hold one port per server,
    // which Start fills before calling Config. The orvex format here is the one ParseAccess reads,
    // and access_log off at http level leaves logging only to each server's own file.
    c << "pid " << dir_ << "nginx.pid;\n"
      << "error_log " << dir_ << "error.log warn;\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n"
      << "  types { }\n  default_type application/octet-stream;\n"
      << "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 30s;\n"
      << "  client_body_temp_path " << dir_ << "tmp/client;\n"
      << "  proxy_temp_path " << dir_ << "tmp/proxy;\n"
      << "  fastcgi_temp_path " << dir_ << "tmp/fastcgi;\n"
      << "  uwsgi_temp_path " << dir_ << "tmp/uwsgi;\n"
      << "  scgi_temp_path " << dir_ << "tmp/scgi;\n"
      << "  log_format orvex '$request_method $uri $status \"$http_range\" $body_bytes_sent';\n"
      << "  access_log off;\n"
      << httpDirectives_ << "\n";
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        const NginxServer& s = servers_[i];
        c << "  server {\n"
          << "    listen 127.0.0.1:" << ports_[i] << (s.tls == NginxTls::None ? "" : " ssl") << ";\n"
          << "    server_name localhost;\n"
          << "    root " << s.root << ";\n"
          << "    access_log " << dir_ << "access-" << i << ".log orvex;\n";
        // With None, cert stays null and no ssl lines are written, matching a listen line without
        // ssl.
        const ServerCertificate* cert = nullptr;
        switch (s.tls) {
            case NginxTls::None:
                break;
            case NginxTls::Trusted:
                cert = &ca.trusted;
                break;
            case NginxTls::Untrusted:
                cert = &ca.untrusted;
                break;
            case NginxTls::WrongHost:
                cert = &ca.wrongHost;
                break;
        }
        if (cert != nullptr) {
            c << "    ssl_certificate " << cert->certFile << ";\n"
              << "    ssl_certificate_key " << cert->keyFile << ";\n"
              << "    ssl_protocols TLSv1.2 TLSv1.3;\n";
        }
        if (!s.limitRate.empty()) {
            c << "    limit_rate " << s.limitRate << ";\n";
        }
        if (!s.limitRateAfter.empty()) {
            c << "    limit_rate_after " << s.limitRateAfter << ";\n";
        }
        c << s.extra << "\n  }\n";
    }
    c << "}\n";
    return c.str();
}

bool Nginx::Start() {
    const std::string binary = NginxBinary();
    const std::string conf = dir_ + "nginx.conf";
    const std::string errorLog = dir_ + "error.log";
    const std::string console = dir_ + "console.log";
    // Up to five attempts. Only an exit whose output mentions "Address already in use" leads to
    // another try with fresh ports; that message means a chosen port was taken before nginx bound
    // it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        ports_ = FreePorts(servers_.size());
        if (ports_.size() != servers_.size()) {
            error_ = "no free ports";
            return false;
        }
        {
            std::ofstream out(conf, std::ios::trunc);
            out << Config();
            if (!out) {
                error_ = "cannot write " + conf;
                return false;
            }
        }
        // Removed so that a failed attempt's message shows only this start's errors.
        std::filesystem::remove(errorLog);

        const pid_t pid =
            SpawnChild({binary, "-p", dir_, "-c", conf, "-e", errorLog}, nullptr, console, false);
        if (pid < 0) {
            error_ = "fork failed";
            return false;
        }

        const auto deadline = Clock::now() + std::chrono::seconds(10);
        bool exited = false;
        while (Clock::now() < deadline) {
            // A child that has already exited during start-up means nginx failed. This is checked
            // before the ports so a dead process is never taken for a started one.
            if (ReapChild(pid)) {
                exited = true;
                break;
            }
            bool all = true;
            for (int port : ports_) {
                all = all && PortAccepts(port);
            }
            if (all) {
                pid_ = pid;
                error_.clear();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!exited) {
            // nginx is alive but not listening after 10 s. It is killed here because pid_ is not
            // yet set, so Stop would not reach it.
            StopChild(pid, SIGKILL, std::chrono::seconds(5));
            error_ = "nginx did not start listening within 10 s:\n" + ErrorLog();
            return false;
        }
        error_ = "nginx exited at start-up:\n" + ReadFile(console) + ErrorLog();
        // Any other start-up failure is final.
        if (error_.find("Address already in use") == std::string::npos) {
            return false;
        }
    }
    return false;
}

void Nginx::Stop() {
    if (pid_ <= 0) {
        return;
    }
    // Resetting pid_ turns a second call, e.g. from the destructor, into a no-op, and makes ok()
    // false.
    StopChild(pid_, SIGTERM, std::chrono::seconds(5));
    pid_ = -1;
}

std::vector<NginxAccess> Nginx::Accesses(std::size_t server) const {
    std::vector<NginxAccess> result;
    // Rereads the whole log on each call; lines that do not parse are skipped.
    std::istringstream in(ReadFile(dir_ + "access-" + std::to_string(server) + ".log"));
    std::string line;
    while (std::getline(in, line)) {
        NginxAccess a;
        if (ParseAccess(line, a)) {
            result.push_back(std::move(a));
        }
    }
    return result;
}

std::vector<NginxAccess> Nginx::WaitForAccesses(std::size_t server, std::size_t count, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto result = Accesses(server);
    // Polls every 20 ms. At the deadline it returns what was logged, which may be fewer than
    // count, so callers check the size.
    while (result.size() < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        result = Accesses(server);
    }
    return result;
}

std::string Nginx::ErrorLog() const {
    return ReadFile(dir_ + "error.log");
}

}  // namespace orvex::test
