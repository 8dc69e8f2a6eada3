// Side by side on a shaped host: NN_Down_nn, `aria2c -x4 -s4 -k4M` and `curl -o` fetch the same
// file from one loopback nginx over HTTPS whose every connection is capped (limit_rate). Each client
// runs as a child process of its own, so its wall time, CPU seconds (user + system) and peak RSS
// (from wait4) are its alone. Prints every run, then the ratios against NN_Down_nn.
//
//   bench_https_shaped [MiB (256)] [rounds (1)] [rate (3m)] [rate]...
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
#include <string>
#include <vector>

#include "bench/support/https_work.h"
#include "bench/support/measured_child.h"
#include "down/include/nn_down.h"
#include "tests/support/nginx.h"
#include "tests/support/test_ca.h"

namespace fs = std::filesystem;
using orvex::bench::Exec;
using orvex::bench::MakeFile;
using orvex::bench::Measure;
using orvex::bench::Run;
using orvex::test::Nginx;
using orvex::test::NginxServer;

// Arguments go by position: MiB of the one file, rounds per rate, then any number of nginx
// limit_rate values. Each rate gets an nginx of its own, and each round runs the three clients one
// after another against it. For example, "bench_https_shaped 64 2 1m" makes a 64 MiB file and runs
// two rounds at 1m.
int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    std::vector<std::string> rates;
    for (int i = 3; i < argc; ++i) {
        rates.emplace_back(argv[i]);
    }
    // With no rate given, the bench runs twice: once at 3m, then at 10m.
    if (rates.empty()) {
        rates = {"3m", "10m"};
    }
    const std::uintmax_t bytes = mib * 1024 * 1024;
    const orvex::test::TestCa* const testCa = orvex::bench::ReadyTestCa();
    if (testCa == nullptr) {
        return 1;
    }
    const orvex::test::TestCa& ca = *testCa;
    orvex::test::ScopedTestCaTrust trust;
    const std::string work = orvex::bench::MakeWorkFolder("https-shaped-bench");
    if (work.empty()) {
        return 1;
    }
    const std::string www = work + "www/";
    fs::create_directories(www);
    const std::string name = "aldmoor.7z";
    if (!MakeFile(www + name, bytes, 0)) {
        return 1;
    }
    ::chmod((www + name).c_str(), 0644);

    int status = 0;
    std::printf("%-6s %-6s %-8s %9s %9s %8s %9s\n", "rate", "round", "client", "seconds", "MiB/s", "CPU s",
                "RSS MiB");
    for (const std::string& rate : rates) {
        // The server lives in the loop body, so each rate's nginx is gone before the next one
        // starts.
        Nginx nginx({NginxServer::Https(www).WithLimitRate(rate)});
        if (!nginx.ok()) {
            std::fprintf(stderr, "%s\n", nginx.error().c_str());
            return 1;
        }
        const std::string url = nginx.Url(0, name);
        for (int round = 1; round <= rounds; ++round) {
            // The three folders are emptied at the start of every round, so a file left from an
            // earlier round cannot pass the size check below.
            const std::string nnDir = work + "nn/", ariaDir = work + "aria/", curlDir = work + "curl/";
            for (const auto& d : {nnDir, ariaDir, curlDir}) {
                fs::remove_all(d);
                fs::create_directories(d);
            }
            const std::string list = url + "\r\n";
            // NN_Down_nn runs in the measured child; its result 1 becomes exit status 0, and
            // anything else becomes 1.
            const Run nn = Measure(work + "nn.log", [&] {
                return NN_Down_nn(list.c_str(), nnDir.c_str(), nullptr, 1, 500) == 1 ? 0 : 1;
            });
            const Run aria =
                Exec(work + "aria.log",
                     {"aria2c", "-x4", "-s4", "-k4M", "--ca-certificate=" + ca.caFile, "--summary-interval=0",
                      "--console-log-level=warn", "--file-allocation=none", "-d", ariaDir, "-o", name, url});
            const Run cu = Exec(work + "curl.log", {"curl", "--silent", "--show-error", "--fail", "--cacert",
                                                    ca.caFile, "-o", curlDir + name, url});
            struct Row {
                const char* client;
                const Run& run;
                std::string dir;
            };
            for (const Row& row :
                 {Row{"NN", nn, nnDir}, Row{"aria2c", aria, ariaDir}, Row{"curl", cu, curlDir}}) {
                std::error_code ec;
                // A run counts only with exit status 0 and a downloaded file of exactly bytes. ec
                // is tested as well, because file_size gives the all-ones value on error instead
                // of throwing.
                const bool ok = row.run.status == 0 && fs::file_size(row.dir + name, ec) == bytes && !ec;
                // MiB/s is mib over wall seconds: 256 MiB in 32 s prints 8.0.
                std::printf("%-6s %-6d %-8s %9.2f %9.1f %8.2f %9.1f%s\n", rate.c_str(), round, row.client,
                            row.run.seconds, static_cast<double>(mib) / row.run.seconds, row.run.cpu,
                            row.run.rssMiB, ok ? "" : "  FAILED");
                // Any failed client in any round leaves status at 1, but the rounds still go on.
                status |= ok ? 0 : 1;
            }
            // Throughput ratios are the other client's seconds over NN's, so above 1 means NN
            // finished sooner: aria2c at 40 s against NN at 32 s gives 1.25. The CPU ratio is NN
            // over aria2c, so below 1 means NN used less. The ratios are printed even for a round
            // with a failed run.
            std::printf("%-6s %-6d ratios: throughput NN/aria2c %.2f, NN/curl %.2f; CPU NN/aria2c %.2f\n",
                        rate.c_str(), round, aria.seconds / nn.seconds, cu.seconds / nn.seconds,
                        nn.cpu / aria.cpu);
            std::fflush(stdout);
        }
    }
    fs::remove_all(work);
    return status;
}
