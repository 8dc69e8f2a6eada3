// What the end-to-end tests drive: child processes, the two content hosts (nginx on free loopback
// ports, with the test configuration rewritten to name them), and the X display (xdotool, import).
#pragma once

#include <sys/types.h>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <array>
#include <string>
#include <vector>

namespace orvex::e2e {

// A child process killed (SIGKILL) with its object unless it has been waited for.
class Child {
public:
    Child() = default;
    // Starts argv[0] (a full path) with env, standard output and error into outFile.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& outFile);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The exit status (128 + signal for a signal), or -1 when still running after timeoutMs.
    int Wait(int timeoutMs);
    void Kill();

private:
    pid_t pid_ = -1;
};

// Runs a command line through /bin/sh and returns its standard output (at most 10 s).
std::string Output(const std::string& command);

// nginx serving root as the first host (HTTPS and HTTP) and the second host (HTTPS and HTTP) on
// free loopback ports, with the certificate made for the test binary, and the test configuration
// (GBK, as embedded) naming those ports for the installer's --config. firstHostUp false leaves the
// first host's HTTPS port closed. HTTPS replies are throttled to `rate` per connection so a
// transfer lasts.
class ContentHosts {
public:
    enum Server { kFirstHttps, kFirstHttp, kSecondHttps, kSecondHttp };

    ContentHosts(const std::string& root, const std::string& dir, bool firstHostUp, const std::string& rate);
    ~ContentHosts();
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    int Port(Server server) const { return ports_[server]; }
    const std::string& ConfigPath() const { return configPath_; }
    std::string AccessLog(int port) const;

private:
    void Start(const std::string& root, bool firstHostUp, const std::string& rate);
    void WriteConfiguration();

    std::string dir_;
    std::array<int, 4> ports_{};
    std::string configPath_;
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string error_;
};

// The X window whose name is exactly `name`, or 0; its place on the screen.
unsigned long FindWindow(const std::string& name);
std::vector<unsigned long> FindWindows(const std::string& name);
// The mapped windows whose X class is exactly `windowClass` (the installer's: "orvex").
std::vector<unsigned long> FindWindowsOfClass(const std::string& windowClass);
QRect WindowGeometry(unsigned long window);
void ClickAt(QPoint screen);
void MovePointer(QPoint screen);
// Key presses as xdotool names them ("Tab", "shift+Tab", "Return"), to the window with the
// keyboard focus.
void PressKeys(const std::string& keys);
// Waits (bounded) until the X display answers; a fresh server can be slow to take its first client.
bool WaitForDisplay();
// The whole screen, saved as path (PNG) and returned.
QImage Screenshot(const std::string& path);

// Share of sampled opaque pixels of the "PNG" resource `image` that the screen shows at `at`
// (within a tolerance per channel), the image drawn `scale` screen pixels per image pixel.
double ImageMatch(const QImage& screen, QPoint at, int image, int step = 4, int scale = 1);
// Pixels in rect whose colour is close to the labels' gold.
int GoldPixels(const QImage& screen, const QRect& rect);
// Gold pixels in the last three columns of a label (`label` in window pixels, the window at
// `origin` drawn `scale` screen pixels per window pixel) where the background picture itself has
// none: a text that runs out of its label is cut there.
int GoldAtLabelEnd(const QImage& screen, QPoint origin, const QRect& label, int scale);

}  // namespace orvex::e2e
