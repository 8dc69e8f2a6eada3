// A whole installation on a shaped host, side by side: orvex-headless (the installer's workflow,
// run in a child process of its own) against `aria2c -x4 -s4 -k1M` fetching the same five files
// followed by `7zz x` of the archive. One loopback nginx serves the release over HTTPS and caps
// every connection (limit_rate), the way a long or shaped route caps one TCP connection. Each
// client is a child process, so its wall time, CPU seconds and peak RSS are its alone; the pair's
// CPU seconds are the sum of its two steps and its RSS the larger.
//
// For orvex-headless it also notes when the host logged the archive's last request (nginx logs a
// request once its last byte went out, so: when the last archive byte arrived) and when its
// "phase:" lines appeared (index read, extraction started and ended), when it prints them.
//
//   bench_install_shaped [runs (3)] [rate (3m)] [files (144)] [file size (1048576)] [level (5)]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/https_work.h"
#include "bench/support/measured_child.h"
#include "tests/support/nginx.h"
#include "tests/support/test_ca.h"
#include "tools/headless/headless.h"
#include "tools/release-gen/release_gen.h"

namespace fs = std::filesystem;
using orvex::bench::Exec;
using orvex::bench::MeasureWatching;
using orvex::bench::Run;
using orvex::test::Nginx;
using orvex::test::NginxServer;

namespace {

constexpr const char* kArchive = "aldmoor.7z";

// What the watcher saw of one orvex-headless run, in seconds after its start (-1: never).
struct Moments {
    double archiveEnd = -1;                // the host logged the archive's last bytes
    std::map<std::string, double> phases;  // the first time each "phase: ..." line appeared

    double Phase(const std::string& name) const {
        const auto it = phases.find(name);
        return it == phases.end() ? -1 : it->second;
    }
};

// Follows the child's output and the host's access log while the child runs.
class Watcher {
public:
    Watcher(const Nginx& nginx, std::string log, std::string archiveUri)
        : nginx_(nginx),
          log_(std::move(log)),
          archiveUri_(std::move(archiveUri)),
          archiveSent_(ArchiveSent()) {}

    void operator()(double seconds) {
        ReadLines(seconds);
        // The access log is read less often: it is parsed whole each time.
        if (seconds - lastLogRead_ < 0.05 && seconds > 0) {
            return;
        }
        lastLogRead_ = seconds;
        const std::int64_t sent = ArchiveSent();
        if (sent != archiveSent_) {
            archiveSent_ = sent;
            moments_.archiveEnd = seconds;
        }
    }

    const Moments& moments() const { return moments_; }

private:
    // What the host has logged as sent of the archive, earlier runs and the other clients included:
    // only a change counts.
    std::int64_t ArchiveSent() const {
        std::int64_t sent = 0;
        for (const auto& a : nginx_.Accesses(0)) {
            if (a.method == "GET" && a.uri == archiveUri_) {
                sent += a.bytesSent;
            }
        }
        return sent;
    }

    void ReadLines(double seconds) {
        std::ifstream in(log_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) {
                break;  // a line still being written: read it again whole next time
            }
            offset_ += line.size() + 1;
            if (line.rfind("phase: ", 0) == 0) {
                moments_.phases.emplace(line.substr(7), seconds);
            }
        }
    }

    const Nginx& nginx_;
    std::string log_;
    std::string archiveUri_;
    std::size_t offset_ = 0;
    double lastLogRead_ = -1;
    std::int64_t archiveSent_ = 0;
    Moments moments_;
};

// Every file of the game folder is in the install folder with its length.
bool SameTree(const std::string& game, const std::string& installed) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(game, ec)) {
        if (!e.is_regular_file()) {
            continue;
        }
        const fs::path there = fs::path(installed) / fs::relative(e.path(), game);
        if (fs::file_size(there, ec) != e.file_size() || ec) {
            return false;
        }
    }
    return !ec;
}

std::string Secs(double s) {
    char text[32];
    std::snprintf(text, sizeof text, s < 0 ? "-" : "%.2f", s);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string rate = argc > 2 ? argv[2] : "3m";
    const long files = argc > 3 ? std::atol(argv[3]) : 144;
    const std::uint64_t fileSize = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1048576;
    const int level = argc > 5 ? std::atoi(argv[5]) : 5;

    const orvex::test::TestCa* const testCa = orvex::bench::ReadyTestCa();
    if (testCa == nullptr) {
        return 1;
    }
    const orvex::test::TestCa& ca = *testCa;
    // Inherited by every forked child: orvex-headless trusts the run's CA as the product trusts
    // its real hosts, and nothing else.
    orvex::test::ScopedTestCaTrust trust;
    const std::string work = orvex::bench::MakeWorkFolder("install-shaped-bench");
    if (work.empty()) {
        return 1;
    }

    // The release: data files half random, half a repeated phrase (in 4 KiB blocks), packed by 7zz.
    const std::string game = work + "game", host = work + "host";
    orvex::release::GameSpec gameSpec;
    gameSpec.dataSizes.assign(static_cast<std::size_t>(files), fileSize);
    orvex::release::ReleaseSpec releaseSpec;
    releaseSpec.gameFolder = game;
    releaseSpec.outFolder = host;
    releaseSpec.level = level;
    std::vector<orvex::release::ListLine> lines;
    std::string error;
    if (!orvex::release::GenerateGameFolder(game, gameSpec, &error) ||
        !orvex::release::WriteRelease(releaseSpec, &lines, &error)) {
        std::fprintf(stderr, "release: %s\n", error.c_str());
        return 1;
    }
    for (const auto& e : fs::recursive_directory_iterator(host)) {
        ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    }
    ::chmod(host.c_str(), 0755);

    Nginx nginx({NginxServer::Https(host).WithLimitRate(rate), NginxServer::Http(host)});
    if (!nginx.ok()) {
        std::fprintf(stderr, "%s\n", nginx.error().c_str());
        return 1;
    }
    std::vector<std::string> urls;
    std::string archiveUri;
    std::uint64_t archiveBytes = 0;
    for (const auto& l : lines) {
        const std::string path = std::to_string(l.folder) + "/" + l.name;
        urls.push_back(nginx.Url(0, path));
        if (l.name == kArchive) {
            archiveUri = "/" + path;
            archiveBytes = l.size;
        }
    }
    std::printf(
        "release: %zu files, archive %.1f MB (%ld files of %llu bytes at 7zz -mx=%d); limit_rate %s "
        "per connection\n",
        urls.size(), static_cast<double>(archiveBytes) / 1e6, files,
        static_cast<unsigned long long>(fileSize), level, rate.c_str());

    const std::string config = work + "config.ini";
    {
        std::ofstream out(config, std::ios::binary);
        out << "[config]\ndomainurl=" << nginx.Url(0, "") << "\nsourceip=" << nginx.Url(0, "")
            << "\ndomainurlhttp=" << nginx.Url(1, "") << "\nsourceiphttp=" << nginx.Url(1, "")
            << "\ninstallpath=Games/Aldmoor\n[lnks]\nisnormal=0\nplaylnkname=Aldmoor\n";
    }
    const std::string ariaList = work + "aria.txt";
    {
        std::ofstream out(ariaList, std::ios::binary);
        for (const auto& u : urls) {
            out << u << "\n";
        }
    }

    std::printf("%-4s %-16s %8s %8s %8s   %s\n", "run", "client", "seconds", "CPU s", "RSS MiB",
                "moments (s): archive's last byte, index, extraction start, extraction end");
    int status = 0;
    std::vector<double> vsPair, vsAria;
    for (int run = 1; run <= runs; ++run) {
        const std::string tag = std::to_string(run);
        const std::string home = work + "home-" + tag + "/", install = work + "install-" + tag;
        fs::create_directories(home + "config");
        fs::create_directories(home + "tmp");
        std::ofstream(home + "config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"" << home << "desktop\"\n";

        const std::string log = work + "headless-" + tag + ".log";
        Watcher watcher(nginx, log, archiveUri);
        const Run headless = MeasureWatching(
            log,
            [&] {
                ::setenv("XDG_CONFIG_HOME", (home + "config").c_str(), 1);
                ::setenv("TMPDIR", (home + "tmp").c_str(), 1);
                orvex::headless::Options options;
                options.configPath = config;
                options.installDir = install;
                options.progressIntervalMs = 1000;
                // Event reports go to the loopback host, which refuses them at once.
                options.reports = orvex::ReportSettings{nginx.Url(1, "mobile/event"), "bench", "bench"};
                return orvex::headless::RunHeadless(options);
            },
            std::ref(watcher));
        const Moments& m = watcher.moments();
        const bool headlessOk = headless.status == 0 && SameTree(game, install);

        const std::string dl = work + "aria-" + tag + "/";
        fs::create_directories(dl);
        const Run aria =
            Exec(work + "aria-" + tag + ".log",
                 {"aria2c", "-x4", "-s4", "-k1M", "--ca-certificate=" + ca.caFile, "--summary-interval=0",
                  "--console-log-level=warn", "--file-allocation=none", "-d", dl, "-i", ariaList});
        const Run unpack = Exec(work + "7zz-" + tag + ".log", {"7zz", "x", "-y", "-bso0", "-bsp0",
                                                               "-o" + work + "out-" + tag, dl + kArchive});
        const bool pairOk = aria.status == 0 && unpack.status == 0 && SameTree(game, work + "out-" + tag);
        Run pair;
        pair.seconds = aria.seconds + unpack.seconds;
        pair.cpu = aria.cpu + unpack.cpu;
        pair.rssMiB = std::max(aria.rssMiB, unpack.rssMiB);

        const double extractionEnd =
            m.Phase("extraction 100%") >= 0 ? m.Phase("extraction 100%") : m.Phase("finishing");
        std::printf("%-4d %-16s %8.2f %8.2f %8.1f   %s, %s, %s, %s%s\n", run, "orvex-headless",
                    headless.seconds, headless.cpu, headless.rssMiB, Secs(m.archiveEnd).c_str(),
                    Secs(m.Phase("index")).c_str(), Secs(m.Phase("extraction")).c_str(),
                    Secs(extractionEnd).c_str(), headlessOk ? "" : "  FAILED");
        if (!m.phases.empty()) {
            std::vector<std::pair<double, std::string>> seen;
            for (const auto& [name, at] : m.phases) {
                seen.emplace_back(at, name);
            }
            std::sort(seen.begin(), seen.end());
            std::printf("%-4d %-16s", run, "  phase lines");
            for (const auto& [at, name] : seen) {
                std::printf(" %s %.2f;", name.c_str(), at);
            }
            std::printf("\n");
        }
        std::printf("%-4d %-16s %8.2f %8.2f %8.1f%s\n", run, "aria2c", aria.seconds, aria.cpu, aria.rssMiB,
                    aria.status == 0 ? "" : "  FAILED");
        std::printf("%-4d %-16s %8.2f %8.2f %8.1f%s\n", run, "7zz x", unpack.seconds, unpack.cpu,
                    unpack.rssMiB, unpack.status == 0 ? "" : "  FAILED");
        std::printf("%-4d %-16s %8.2f %8.2f %8.1f%s\n", run, "aria2c + 7zz x", pair.seconds, pair.cpu,
                    pair.rssMiB, pairOk ? "" : "  FAILED");
        vsPair.push_back(headless.seconds / pair.seconds);
        vsAria.push_back(headless.seconds / aria.seconds);
        std::printf(
            "%-4d ratios: headless / (aria2c + 7zz x) %.2f, headless / aria2c alone %.2f; CPU headless / "
            "pair %.2f\n",
            run, vsPair.back(), vsAria.back(), headless.cpu / pair.cpu);
        std::fflush(stdout);
        status |= headlessOk && pairOk ? 0 : 1;
        std::error_code ec;
        fs::remove_all(install, ec);
        fs::remove_all(dl, ec);
        fs::remove_all(work + "out-" + tag, ec);
        fs::remove_all(home, ec);
    }
    std::sort(vsPair.begin(), vsPair.end());
    std::sort(vsAria.begin(), vsAria.end());
    if (!vsPair.empty()) {
        std::printf(
            "median ratios over %d runs: headless / (aria2c + 7zz x) %.2f, headless / aria2c alone %.2f\n",
            runs, vsPair[vsPair.size() / 2], vsAria[vsAria.size() / 2]);
    }
    if (status == 0) {
        fs::remove_all(work);
    } else {
        std::printf("logs kept in %s\n", work.c_str());
    }
    return status;
}
