/*
 * Drives the outside world of the end-to-end tests: child processes through the test support
 * helpers, one nginx process serving content over TLS and plain HTTP on free loopback ports, and
 * the X display through xdotool, ImageMagick import and xdpyinfo, each run as a shell command by
 * Output. The ContentHosts constructor picks four ports and has Start write nginx.conf and wait
 * for every configured port to accept; only after that succeeds does WriteConfiguration rewrite
 * the test configuration to those ports. The pixel helpers compare a screenshot with PNG resources
 * fetched by FindResource, either counting gold text pixels or measuring the share of matching
 * opaque pixels.
 */
#include "tests/e2e/e2e_support.h"

#include <signal.h>
#include <unistd.h>

#include <QColor>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/resources.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace orvex::e2e {

namespace {

using Clock = std::chrono::steady_clock;
using test::PortAccepts;

}  // namespace

// Started() tests pid_ > 0, so any non-positive value from SpawnChild reads as not started, and
// Wait and Kill then do nothing.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& outFile)
    : pid_(test::SpawnChild(argv, &env, outFile, true)) {}

Child::~Child() {
    Kill();
}

int Child::Wait(int timeoutMs) {
    if (pid_ <= 0) {
        return -1;
    }
    // An empty status means the child still runs after the timeout; pid_ is kept, so the
    // destructor still kills it.
    const auto status = test::WaitChild(pid_, std::chrono::milliseconds(timeoutMs));
    if (!status) {
        return -1;
    }
    // Cleared once reaped, so the destructor never signals a pid the system may already have given
    // to another process.
    pid_ = -1;
    return *status;
}

void Child::Kill() {
    if (pid_ > 0) {
        // Resetting pid_ keeps a second Kill, or the destructor after Kill, from signalling again.
        test::StopChild(pid_, SIGKILL, std::chrono::seconds(5));
        pid_ = -1;
    }
}

std::string Output(const std::string& command) {
    std::string out;
    // The `timeout 10` prefix bounds every command. A failed popen, a failed command and a command
    // with no output all return an empty string, because the pclose status is ignored.
    if (FILE* p = ::popen(("timeout 10 " + command).c_str(), "r")) {
        std::array<char, 4096> buffer{};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0) {
            out.append(buffer.data(), n);
        }
        ::pclose(p);
    }
    return out;
}

ContentHosts::ContentHosts(const std::string& root, const std::string& dir, bool firstHostUp,
                           const std::string& rate)
    : dir_(dir) {
    // Start points nginx's temporary paths here, and every path is dir_ concatenated directly, so
    // dir_ must end with a slash.
    std::filesystem::create_directories(dir_ + "tmp");
    // Free ports, taken again when another program wins one of them before nginx binds it.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        const std::vector<int> ports = orvex::test::FreePorts(4);
        if (ports.size() != 4) {
            error_ = "no free ports";
            continue;
        }
        // Order follows the Server enum (kFirstHttps, kFirstHttp, kSecondHttps, kSecondHttp),
        // which the fixed[] list in WriteConfiguration also assumes.
        ports_ = {ports[0], ports[1], ports[2], ports[3]};
        Start(root, firstHostUp, rate);
    }
    if (ok_) {
        WriteConfiguration();
    }
}

void ContentHosts::WriteConfiguration() {
    // The test configuration names the fixed ports the hosts once had; each becomes this run's.
    std::string text = orvex::test::ReadFile(ORVEX_E2E_CONFIG);
    // Each fixed port has five characters, hence replace(at, 5, ...). The search resumes just past
    // the inserted port: with "28443" found at offset 10 and replaced by "41007", the next find
    // starts at 15, so a new port is never matched again.
    const char* const fixed[] = {"28443", "28080", "28444", "28081"};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string to = std::to_string(ports_[i]);
        for (auto at = text.find(fixed[i]); at != std::string::npos;
             at = text.find(fixed[i], at + to.size())) {
            text.replace(at, 5, to);
        }
    }
    configPath_ = dir_ + "e2e.ini";
    std::ofstream(configPath_, std::ios::binary) << text;
}

void ContentHosts::Start(const std::string& root, bool firstHostUp, const std::string& rate) {
    const std::string ca = ORVEX_E2E_CA_DIR;
    std::ostringstream c;
    // daemon off and master_process off keep nginx one foreground process, so the spawned pid is
    // the one that serves and the one stopped.
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    if (::geteuid() == 0) {
        c << "user root;\n";
    }
    c << "pid " << dir_ << "nginx.pid;\nerror_log " << dir_ << "error.log warn;\n"
      << "events { worker_connections 256; }\nhttp {\n  types { }\n  default_type application/octet-stream;\n"
      << "  client_body_temp_path " << dir_ << "tmp/client;\n  proxy_temp_path " << dir_ << "tmp/proxy;\n"
      << "  fastcgi_temp_path " << dir_ << "tmp/fastcgi;\n  uwsgi_temp_path " << dir_ << "tmp/uwsgi;\n"
      << "  scgi_temp_path " << dir_ << "tmp/scgi;\n"
      << "  log_format e2e '$request_method $uri $status \"$http_range\" $body_bytes_sent';\n";
    struct Server {
        int port;
        bool tls;
        bool first;
    };
    const Server servers[] = {{ports_[kFirstHttps], true, true},
                              {ports_[kFirstHttp], false, true},
                              {ports_[kSecondHttps], true, false},
                              {ports_[kSecondHttp], false, false}};
    std::vector<int> ports;
    for (const Server& s : servers) {
        // With firstHostUp false only the first host's HTTPS block is left out; its plain-HTTP
        // server still runs. The ports list holds configured ports only, so the readiness check
        // never waits on the closed one.
        if (s.first && s.tls && !firstHostUp) {
            continue;
        }
        ports.push_back(s.port);
        c << "  server {\n    listen 127.0.0.1:" << s.port << (s.tls ? " ssl" : "") << ";\n    root " << root
          << ";\n    access_log " << dir_ << "access-" << s.port << ".log e2e;\n";
        if (s.tls) {
            c << "    ssl_certificate " << ca << "server.pem;\n    ssl_certificate_key " << ca
              << "server.key;\n";
            // Throttling applies only to the TLS servers.
            if (!rate.empty()) {
                c << "    limit_rate " << rate << ";\n";
            }
        }
        c << "  }\n";
    }
    c << "}\n";
    const std::string conf = dir_ + "nginx.conf";
    std::ofstream(conf) << c.str();
    // A port that accepts before nginx is spawned belongs to another program; returning with ok_
    // false makes the constructor pick new ports.
    for (int port : ports) {
        if (PortAccepts(port)) {
            error_ = "port " + std::to_string(port) + " was taken before nginx started";
            return;
        }
    }
    const pid_t pid = test::SpawnChild({"/usr/sbin/nginx", "-p", dir_, "-c", conf, "-e", dir_ + "error.log"},
                                       nullptr, dir_ + "console.log", false);
    if (pid < 0) {
        error_ = "nginx did not start: fork failed";
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        // A reaped nginx has exited, usually because it could not bind, so both logs go into
        // error_ for the test's failure message.
        if (test::ReapChild(pid)) {
            // nginx ended: most likely a port went to another program after all.
            error_ = "nginx did not start: " + orvex::test::ReadFile(dir_ + "console.log") +
                     orvex::test::ReadFile(dir_ + "error.log");
            return;
        }
        bool all = true;
        for (int port : ports) {
            all = all && PortAccepts(port);
        }
        if (all) {
            pid_ = pid;
            ok_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached after 10 s without every port accepting; ok_ stays false.
    pid_ = pid;  // stopped by the destructor
    error_ = "nginx did not start: " + orvex::test::ReadFile(dir_ + "console.log") +
             orvex::test::ReadFile(dir_ + "error.log");
}

ContentHosts::~ContentHosts() {
    if (pid_ > 0) {
        test::StopChild(pid_, SIGTERM, std::chrono::seconds(5));
    }
}

std::string ContentHosts::AccessLog(int port) const {
    return orvex::test::ReadFile(dir_ + "access-" + std::to_string(port) + ".log");
}

std::vector<unsigned long> FindWindows(const std::string& name) {
    std::vector<unsigned long> found;
    // The ^ and $ anchors make xdotool match the whole name only; ids are read as
    // whitespace-separated numbers until the first token that does not parse.
    std::istringstream in(Output("xdotool search --name '^" + name + "$' 2>/dev/null"));
    unsigned long id = 0;
    while (in >> id) {
        found.push_back(id);
    }
    return found;
}

std::vector<unsigned long> FindWindowsOfClass(const std::string& windowClass) {
    std::vector<unsigned long> found;
    // --onlyvisible limits the search to mapped windows.
    std::istringstream in(Output("xdotool search --onlyvisible --class '^" + windowClass + "$' 2>/dev/null"));
    unsigned long id = 0;
    while (in >> id) {
        found.push_back(id);
    }
    return found;
}

unsigned long FindWindow(const std::string& name) {
    const auto all = FindWindows(name);
    return all.empty() ? 0 : all.front();
}

QRect WindowGeometry(unsigned long window) {
    // --shell prints KEY=value lines. Missing keys stay 0, so a failed query yields an empty QRect
    // at 0,0.
    std::istringstream in(Output("xdotool getwindowgeometry --shell " + std::to_string(window)));
    std::string line;
    int x = 0, y = 0, w = 0, h = 0;
    while (std::getline(in, line)) {
        if (line.rfind("X=", 0) == 0) {
            x = std::atoi(line.c_str() + 2);
        } else if (line.rfind("Y=", 0) == 0) {
            y = std::atoi(line.c_str() + 2);
        } else if (line.rfind("WIDTH=", 0) == 0) {
            w = std::atoi(line.c_str() + 6);
        } else if (line.rfind("HEIGHT=", 0) == 0) {
            h = std::atoi(line.c_str() + 7);
        }
    }
    return QRect(x, y, w, h);
}

void MovePointer(QPoint screen) {
    // --sync returns only once the pointer has arrived, so a following click lands at this point.
    Output("xdotool mousemove --sync " + std::to_string(screen.x()) + " " + std::to_string(screen.y()));
}

void ClickAt(QPoint screen) {
    MovePointer(screen);
    // The buttons light up on hover before they are pressed, as under a real pointer.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Output("xdotool mousedown 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    Output("xdotool mouseup 1");
}

QImage Screenshot(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // If import fails, the file is missing, QImage loads as null, and the converted image is null
    // too.
    Output("import -window root '" + path + "' 2>/dev/null");
    QImage shot(QString::fromStdString(path));
    return shot.convertToFormat(QImage::Format_RGB32);
}

void PressKeys(const std::string& keys) {
    Output("xdotool key --delay 60 " + keys);
}

bool WaitForDisplay() {
    for (int i = 0; i < 100; ++i) {
        // 100 tries 100 ms apart bound the wait to about 10 s.
        if (std::system("xdpyinfo >/dev/null 2>&1") == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

namespace {
bool IsGold(QRgb c) {
    // Text colour (255, 181, 81) and its anti-aliased edges over dark ground.
    return qRed(c) > 170 && qGreen(c) > 110 && qBlue(c) < 120 && qRed(c) > qGreen(c) && qGreen(c) > qBlue(c);
}
}  // namespace

int GoldAtLabelEnd(const QImage& screen, QPoint origin, const QRect& label, int scale) {
    // The window's background picture; its gold pixels are skipped so that only text drawn over it
    // is counted.
    const auto bytes = FindResource(6038, "PNG");
    const QImage background =
        QImage::fromData(bytes.data(), static_cast<int>(bytes.size())).convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = label.top(); y <= label.bottom(); ++y) {
        // QRect::right() is left + width - 1. For the status label {305, 378, 190, 21} that gives
        // columns 492 to 494. Each window pixel covers a scale×scale block of screen pixels
        // starting at origin.
        for (int x = label.right() - 2; x <= label.right(); ++x) {
            if (background.rect().contains(x, y) && IsGold(background.pixel(x, y))) {
                continue;
            }
            for (int dy = 0; dy < scale; ++dy) {
                for (int dx = 0; dx < scale; ++dx) {
                    const QPoint p = origin + QPoint(x * scale + dx, y * scale + dy);
                    count += screen.rect().contains(p) && IsGold(screen.pixel(p)) ? 1 : 0;
                }
            }
        }
    }
    return count;
}

double ImageMatch(const QImage& screen, QPoint at, int image, int step, int scale) {
    const auto bytes = FindResource(image, "PNG");
    QImage picture =
        QImage::fromData(bytes.data(), static_cast<int>(bytes.size())).convertToFormat(QImage::Format_ARGB32);
    int sampled = 0, matched = 0;
    for (int y = 0; y < picture.height(); y += step) {
        for (int x = 0; x < picture.width(); x += step) {
            const QRgb want = picture.pixel(x, y);
            // QPoint times scale scales both coordinates. Only fully opaque image pixels that fall
            // on the screen are sampled, and a pixel matches when every channel is within 24.
            const QPoint p = at + QPoint(x, y) * scale;
            if (qAlpha(want) != 255 || !screen.rect().contains(p)) {
                continue;
            }
            const QRgb got = screen.pixel(p);
            ++sampled;
            if (std::abs(qRed(got) - qRed(want)) <= 24 && std::abs(qGreen(got) - qGreen(want)) <= 24 &&
                std::abs(qBlue(got) - qBlue(want)) <= 24) {
                ++matched;
            }
        }
    }
    // With nothing sampled (an image off-screen or fully transparent) the result is 0.0, so a 0.9
    // threshold then fails.
    return sampled == 0 ? 0.0 : static_cast<double>(matched) / sampled;
}

int GoldPixels(const QImage& screen, const QRect& rect) {
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            // Rectangles may run past the screen; the pixels outside it are simply not counted.
            if (!screen.rect().contains(x, y)) {
                continue;
            }
            if (IsGold(screen.pixel(x, y))) {
                ++count;
            }
        }
    }
    return count;
}

}  // namespace orvex::e2e
