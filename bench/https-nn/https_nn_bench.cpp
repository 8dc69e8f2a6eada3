// Side by side: NN_Down_nn and `curl --parallel` fetch the same files from the same loopback nginx
// over HTTPS (certificate from a CA made for the run; both clients trust only that CA). Each client
// runs as a child process of its own, so its wall time and CPU seconds (user + system, from
// wait4) are its alone; nginx is a third process. Prints every round, then the medians and the
// median of the rounds' ratios NN / curl.
//
//   bench_https_nn [MiB per file (256)] [files (4)] [rounds (5)]
//
// With ORVEX_BENCH_NN_DOWN naming an nn-down program, the NN side runs that program ("nn-down nn
// -o DIR URL...", the test CA added through SSL_CERT_FILE) instead of calling NN_Down_nn: what a
// user of the command waits for, its start and end included.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/support/https_work.h"
#include "bench/support/measured_child.h"
#include "down/include/nn_down.h"
#include "tests/support/nginx.h"
#include "tests/support/test_ca.h"

namespace fs = std::filesystem;
using orvex::bench::MakeFile;
using orvex::bench::Measure;
using orvex::bench::Run;
using orvex::test::Nginx;
using orvex::test::NginxServer;

namespace {

bool AllThere(const std::string& dir, const std::vector<std::string>& names, std::uintmax_t bytes) {
    for (const auto& n : names) {
        std::error_code ec;
        if (fs::file_size(dir + n, ec) != bytes || ec) {
            return false;
        }
    }
    return true;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int files = argc > 2 ? std::atoi(argv[2]) : 4;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::uintmax_t bytes = mib * 1024 * 1024;

    const orvex::test::TestCa* const testCa = orvex::bench::ReadyTestCa();
    if (testCa == nullptr) {
        return 1;
    }
    const orvex::test::TestCa& ca = *testCa;
    orvex::test::ScopedTestCaTrust trust;

    const std::string work = orvex::bench::MakeWorkFolder("https-nn-bench");
    if (work.empty()) {
        return 1;
    }
    const std::string www = work + "www/";
    const std::string nnDir = work + "nn/";
    const std::string curlDir = work + "curl/";
    fs::create_directories(www);

    std::vector<std::string> names;
    std::printf("making %d files of %zu MiB...\n", files, mib);
    for (int i = 0; i < files; ++i) {
        names.push_back("pkg" + std::to_string(i) + ".bin");
        if (!MakeFile(www + names.back(), bytes, static_cast<std::uint64_t>(i) + 1)) {
            std::fprintf(stderr, "cannot write %s\n", (www + names.back()).c_str());
            return 1;
        }
        ::chmod((www + names.back()).c_str(), 0644);
    }

    int status = 0;
    {
        Nginx nginx({NginxServer::Https(www)});
        if (!nginx.ok()) {
            std::fprintf(stderr, "%s\n", nginx.error().c_str());
            return 1;
        }
        std::string list;
        std::vector<std::string> curlArgs = {
            "curl",       "--silent",       "--show-error",        "--fail",
            "--parallel", "--parallel-max", std::to_string(files), "--cacert",
            ca.caFile};
        for (const auto& n : names) {
            list += nginx.Url(0, n) + "\r\n";
            curlArgs.push_back("-o");
            curlArgs.push_back(curlDir + n);
            curlArgs.push_back(nginx.Url(0, n));
        }
        std::vector<char*> curlArgv;
        for (auto& a : curlArgs) {
            curlArgv.push_back(a.data());
        }
        curlArgv.push_back(nullptr);

        // The command line's form of the same download, when a program is named.
        const char* tool = std::getenv("ORVEX_BENCH_NN_DOWN");
        std::vector<std::string> toolArgs = {"nn-down", "nn", "-o", nnDir};
        for (const auto& n : names) {
            toolArgs.push_back(nginx.Url(0, n));
        }
        std::vector<char*> toolArgv;
        for (auto& a : toolArgs) {
            toolArgv.push_back(a.data());
        }
        toolArgv.push_back(nullptr);
        if (tool != nullptr && *tool != '\0') {
            std::printf("NN: %s nn\n", tool);
        }

        const double totalMiB = static_cast<double>(mib) * files;
        std::vector<double> nnRate, nnCpu, curlRate, curlCpu, rateRatios, cpuRatios;
        std::printf("%-6s %-8s %10s %10s %10s\n", "round", "client", "seconds", "MiB/s", "CPU s");
        for (int round = 1; round <= rounds; ++round) {
            fs::remove_all(nnDir);
            fs::remove_all(curlDir);
            fs::create_directories(nnDir);
            fs::create_directories(curlDir);

            auto runNN = [&] {
                return Measure(work + "nn.log", [&] {
                    if (tool != nullptr && *tool != '\0') {
                        ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
                        ::execv(tool, toolArgv.data());
                        return 127;
                    }
                    return NN_Down_nn(list.c_str(), nnDir.c_str(), nullptr, 1, 500) == 1 ? 0 : 1;
                });
            };
            auto runCurl = [&] {
                return Measure(work + "curl.log", [&] {
                    ::execvp("curl", curlArgv.data());
                    return 127;
                });
            };
            // The clients take turns going first, so a slow spell of the machine does not always
            // fall on the same one.
            Run nn, cu;
            if (round % 2 == 1) {
                nn = runNN();
                cu = runCurl();
            } else {
                cu = runCurl();
                nn = runNN();
            }
            bool nnOk = nn.status == 0 && AllThere(nnDir, names, bytes);
            bool curlOk = cu.status == 0 && AllThere(curlDir, names, bytes);
            std::printf("%-6d %-8s %10.2f %10.1f %10.2f%s\n", round, "NN", nn.seconds, totalMiB / nn.seconds,
                        nn.cpu, nnOk ? "" : "  FAILED");
            std::printf("%-6d %-8s %10.2f %10.1f %10.2f%s\n", round, "curl", cu.seconds,
                        totalMiB / cu.seconds, cu.cpu, curlOk ? "" : "  FAILED");
            std::fflush(stdout);
            if (!nnOk || !curlOk) {
                std::fprintf(stderr, "--- NN output ---\n%s--- curl output ---\n%s",
                             Slurp(work + "nn.log").c_str(), Slurp(work + "curl.log").c_str());
                status = 1;
                continue;
            }
            rateRatios.push_back(cu.seconds / nn.seconds);
            cpuRatios.push_back(nn.cpu / cu.cpu);
            nnRate.push_back(totalMiB / nn.seconds);
            nnCpu.push_back(nn.cpu);
            curlRate.push_back(totalMiB / cu.seconds);
            curlCpu.push_back(cu.cpu);
        }
        if (!nnRate.empty()) {
            // Ratios are taken per round (the two runs of a round are next to each other in time),
            // then their median.
            double rateRatio = Median(rateRatios);
            double cpuRatio = Median(cpuRatios);
            std::printf("\nmedian   NN %.1f MiB/s, %.2f CPU s | curl %.1f MiB/s, %.2f CPU s\n",
                        Median(nnRate), Median(nnCpu), Median(curlRate), Median(curlCpu));
            std::printf(
                "ratio    (median of rounds) throughput NN/curl %.2f (goal >= 1.00), CPU NN/curl %.2f (goal "
                "<= 1.00)\n",
                rateRatio, cpuRatio);
        }
    }
    fs::remove_all(work);
    return status;
}
