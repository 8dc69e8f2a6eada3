// nn-down: downloads with the engine from the command line.
//
//   nn-down n1 [-o DIR] URL...   one file from several mirrors of it (block download, resumable)
//   nn-down nn [-o DIR] URL...   several HTTPS files, one after another's name, all at once
//
// Progress goes to standard output: a redrawn bar when it is a terminal, plain lines otherwise. The
// engine's diagnostic lines go to standard error. Ctrl-C (or SIGTERM) stops the download through
// NN_Stop, so the next run of the same command resumes; a second Ctrl-C quits at once. Exit status:
// 0 when the download call returned 1 (and for --help and --version), 130 after an interrupt, 2 for
// a usage error (an unusable --proxy or ORVEX_PROXY among them), else 1.
#include <nn_down.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "down/include/nn_rate.h"
#include "tools/nn-down/progress_bar.h"
#include "tools/proxy_flag.h"
#include "tools/standard_options.h"

namespace {

constexpr int kTaskId = 1;
constexpr int kBarWidth = 30;

constexpr char kUsage[] =
    "usage: nn-down n1 [-o DIR] [--proxy URL | --no-proxy] [--limit-rate RATE] URL...\n"
    "                                         one file from several mirrors\n"
    "       nn-down nn [-o DIR] [--proxy URL | --no-proxy] [--limit-rate RATE] URL...\n"
    "                                         several HTTPS files\n"
    "       nn-down --help | --version\n";

constexpr char kHelp[] =
    "Downloads with the Orvex download engine.\n"
    "\n"
    "  n1            one file from one or more plain-HTTP mirrors of it, a block per mirror,\n"
    "                resumable through its progress log FILE.dat\n"
    "  nn            each HTTPS URL as a file of its own, all at once, resumable\n"
    "  -o DIR        the folder that receives the files (default: the current folder)\n"
    "  --proxy URL   send every request through this proxy (host:port, http://, https://,\n"
    "                socks4a://, socks5://, socks5h://); one that cannot be used ends the run\n"
    "  --no-proxy    send every request directly, whatever the environment says\n"
    "  --limit-rate RATE\n"
    "                cap the whole download (every connection together) at RATE bytes per\n"
    "                second: digits with an optional K, M or G (1024-based), as 500K or 2M;\n"
    "                0 for no cap\n"
    "  --help        show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Without --proxy or --no-proxy the proxy comes from ORVEX_PROXY, then https_proxy,\n"
    "http_proxy and all_proxy under no_proxy (as curl reads them), then the desktop's settings.\n"
    "SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE add trusted roots to the built-in ones.\n"
    "Ctrl-C stops the download so that the same command resumes it; a second Ctrl-C quits at\n"
    "once.\n"
    "\n"
    "Exit status: 0 when the download completed, 1 when it failed (a proxy that fails included:\n"
    "standard error names it), 2 for a usage error or a --proxy or ORVEX_PROXY that names no\n"
    "usable proxy, 130 after an interrupt.\n"
    "\n"
    "Manual page: nn-down(1).\n";

void Usage() {
    std::fputs(kUsage, stderr);
}

class Display {
public:
    explicit Display(bool terminal) : terminal_(terminal) {}

    void Show(const std::string& label, const nndown::Progress& p, bool last) {
        std::lock_guard<std::mutex> guard(mutex_);
        Draw(label, p, last);
        shown_[label] = {p, last};
    }

    // After a download that completed: the engine posts nothing once a file's last bytes are in,
    // so the line last drawn for a file may be from the transfer's first seconds. Each file gets a
    // last line that shows it whole.
    void ShowAllComplete() {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& [label, last] : shown_) {
            if (last.final) {
                continue;
            }
            nndown::Progress whole;
            whole.done = last.progress.total;
            whole.total = last.progress.total;
            whole.secondsLeft = 0;
            Draw(label, whole, true);
            last = {whole, true};
        }
    }

private:
    struct Shown {
        nndown::Progress progress;
        bool final = false;
    };

    void Draw(const std::string& label, const nndown::Progress& p, bool last) {
        if (terminal_) {
            std::string line = "\r" + label + nndown::BarLine(p, kBarWidth);
            // Pad over what a longer previous line left behind.
            if (line.size() < width_) {
                line += std::string(width_ - line.size(), ' ');
            }
            width_ = line.size();
            std::fputs(line.c_str(), stdout);
            if (last) {
                std::fputc('\n', stdout);
                width_ = 0;
            }
        } else {
            std::printf("%s%s\n", label.c_str(), nndown::PlainLine(p).c_str());
        }
        std::fflush(stdout);
    }

    bool terminal_;
    std::mutex mutex_;
    std::size_t width_ = 0;
    std::map<std::string, Shown> shown_;  // by label: the last lines come in file-name order
};

void OnBlockReport(void* context, unsigned message, const void* record, size_t size, int tag) {
    if (message != WM_ENGINE_PROGRESS || size != sizeof(ProgressReport)) {
        return;
    }
    ProgressReport r;
    std::memcpy(&r, record, sizeof r);
    nndown::Progress p;
    p.done = r.done;
    p.total = r.total;
    p.bytesPerMs = r.speed;
    // The final report carries no speed; nothing is left then.
    p.secondsLeft = tag == 0         ? 0
                    : r.speed > 1e-6 ? r.hoursLeft * 3600 + r.minutesLeft * 60 + r.secondsLeft
                                     : -1;
    static_cast<Display*>(context)->Show("", p, tag == 0);
}

void OnFileJob(void* context, unsigned message, const void* record, size_t size, int) {
    if (message != WM_ENGINE_PROGRESS || size != sizeof(NN_CurlJob)) {
        return;
    }
    NN_CurlJob job;
    std::memcpy(&job, record, sizeof job);
    nndown::Progress p;
    p.done = job.current;
    p.total = static_cast<std::int64_t>(job.remoteLength);
    p.bytesPerMs = job.speed;
    if (job.speed > 1e-6 && p.total > p.done) {
        p.secondsLeft = static_cast<int>(static_cast<double>(p.total - p.done) / job.speed / 1000.0);
    }
    const char* slash = std::strrchr(job.finalPath, '/');
    std::string name = slash != nullptr ? slash + 1 : job.finalPath;
    static_cast<Display*>(context)->Show(name + ": ", p, job.status == 0);
}

// An open descriptor, closed with its owner.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Turns Ctrl-C and SIGTERM into NN_Stop on a thread of its own; a second one quits at once. The
// watcher sleeps until a signal comes or the download ends (an eventfd the destructor writes), so
// the end of a download is never held up waiting for the watcher's next look.
class InterruptWatch {
public:
    InterruptWatch() {
        // Blocked before any engine thread exists, so every thread inherits the mask and only the
        // watcher ever takes these signals.
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        if (signalFd_.get() >= 0 && endFd_.get() >= 0) {
            watcher_ = std::thread([this] { Watch(); });
        } else {
            // Without the descriptors the signals keep their usual effect: the process ends.
            pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
        }
    }
    ~InterruptWatch() {
        if (watcher_.joinable()) {
            const std::uint64_t one = 1;
            // Cannot fail short of a full counter; the watcher then wakes all the same.
            [[maybe_unused]] const ssize_t n = ::write(endFd_.get(), &one, sizeof one);
            watcher_.join();
        }
        if (stopper_.joinable()) {
            stopper_.join();
        }
    }
    bool Interrupted() const { return interrupted_; }

private:
    void Watch() {
        pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {endFd_.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            signalfd_siginfo info{};
            if ((fds[0].revents & POLLIN) == 0 ||
                ::read(signalFd_.get(), &info, sizeof info) != sizeof info) {
                continue;
            }
            if (interrupted_.exchange(true)) {
                std::fputs("\nnn-down: interrupted again, quitting\n", stderr);
                _exit(130);
            }
            std::fputs("\nnn-down: stopping (the next run resumes)\n", stderr);
            stopper_ = std::thread([] { NN_Stop(kTaskId); });
        }
    }

    static sigset_t Interrupts() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }

    sigset_t signals_ = Interrupts();
    Fd signalFd_{::signalfd(-1, &signals_, SFD_CLOEXEC)};
    Fd endFd_{::eventfd(0, EFD_CLOEXEC)};
    std::atomic<bool> interrupted_{false};
    std::thread watcher_;
    std::thread stopper_;
};

}  // namespace

int main(int argc, char** argv) {
    if (orvex::tools::HandleStandardOption(argc, argv, "nn-down", kUsage, kHelp)) {
        return 0;
    }
    if (argc < 2 || (std::strcmp(argv[1], "n1") != 0 && std::strcmp(argv[1], "nn") != 0)) {
        if (argc >= 2 && argv[1][0] == '-' && argv[1][1] != '\0') {
            orvex::tools::UnrecognizedOption("nn-down", argv[1], kUsage);
        } else {
            Usage();
        }
        return 2;
    }
    const bool blockMode = std::strcmp(argv[1], "n1") == 0;
    std::string directory = ".";
    long long rateLimit = 0;
    std::vector<std::string> urls;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0) {
            if (i + 1 >= argc) {
                Usage();
                return 2;
            }
            directory = argv[++i];
        } else if (std::strcmp(argv[i], "--limit-rate") == 0 ||
                   std::strncmp(argv[i], "--limit-rate=", 13) == 0) {
            const char* rate = argv[i][12] == '=' ? argv[i] + 13 : (i + 1 < argc ? argv[++i] : nullptr);
            std::int64_t parsed = 0;
            if (rate == nullptr) {
                Usage();
                return 2;
            }
            if (!orvex::ParseRate(rate, &parsed)) {
                std::fprintf(stderr,
                             "nn-down: --limit-rate '%s' is not a rate (digits with an optional K, M or G, "
                             "as 500K or 2M)\n",
                             rate);
                Usage();
                return 2;
            }
            rateLimit = parsed;
        } else if (const int taken = orvex::tools::TakeProxyFlag(argc, argv, i, "nn-down"); taken != 0) {
            if (taken < 0) {
                Usage();
                return 2;
            }
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            orvex::tools::UnrecognizedOption("nn-down", argv[i], kUsage);
            return 2;
        } else {
            urls.emplace_back(argv[i]);
        }
    }
    if (urls.empty()) {
        Usage();
        return 2;
    }
    if (!orvex::tools::CheckProxyEnvironment("nn-down")) {
        return 2;
    }
    std::string list;
    for (const auto& u : urls) {
        list += u + "\r\n";
    }

    const bool terminal = isatty(STDOUT_FILENO) == 1;
    Display display(terminal);
    NN_NotifyTarget target{};
    target.context = &display;
    if (blockMode) {
        target.send = &OnBlockReport;
        target.post = &OnBlockReport;
    } else {
        target.post = &OnFileJob;
    }

    NN_SetRateLimit(rateLimit);  // 0, the default, leaves the engine as it is
    int result = 0;
    bool interrupted = false;
    {
        InterruptWatch watch;
        result = blockMode
                     ? NN_Down_n1(list.c_str(), directory.c_str(), &target, kTaskId, terminal ? 500 : 1000)
                     : NN_Down_nn(list.c_str(), directory.c_str(), &target, kTaskId, 500);
        interrupted = watch.Interrupted();
    }
    if (result == 1) {
        if (!blockMode) {
            display.ShowAllComplete();
        }
        return 0;
    }
    std::fprintf(stderr, "nn-down: %s (result %d)\n", interrupted ? "stopped" : "failed", result);
    return interrupted ? 130 : 1;
}
