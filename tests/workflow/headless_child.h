// What the suites of orvex-headless --verify, --heal and the heal of an ordinary run share: the
// configuration naming two nginx content hosts, the run in a child process as the program runs it,
// and its printed lines.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tools/headless/headless.h"
#include "tools/headless/verify.h"

namespace orvex::test {

// Hosts 0 and 1 serve first and second over plain HTTP (the release identifier), 2 and 3 the same
// over HTTPS with the extra directives of each (nginx's "max_ranges 0;" ignores Range).
inline std::unique_ptr<Nginx> StartTwoHosts(const std::string& first, const std::string& second,
                                            const std::string& firstExtra, const std::string& secondExtra) {
    return std::make_unique<Nginx>(std::vector<NginxServer>{
        NginxServer::Http(first), NginxServer::Http(second), NginxServer::Https(first).WithExtra(firstExtra),
        NginxServer::Https(second).WithExtra(secondExtra)});
}

// The configuration for hosts 0 and 1 (plain HTTP, the release identifier) and 2 and 3 (HTTPS, the
// rest), the first host before the second.
inline std::string TwoHostsConfig(const Nginx& nginx) {
    return "[config]\ndomainurl=" + nginx.Url(2, "") + "\nsourceip=" + nginx.Url(3, "") +
           "\ndomainurlhttp=" + nginx.Url(0, "") + "\nsourceiphttp=" + nginx.Url(1, "") +
           "\ninstallpath=Games/Aldmoor\n[lnks]\nisnormal=0\nautoUpdatelnkname=奥德摩尔登录器\n"
           "playlnkname=奥德摩尔\n";
}

// RunVerify in a child process with the given options (out is replaced by outPath); its exit status,
// 128 + the signal when one ended it. *printed gets what it printed.
inline int RunVerifyInChild(headless::VerifyOptions options, const std::string& outPath,
                            std::string* printed) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        std::FILE* out = std::fopen(outPath.c_str(), "w");
        options.out = out;
        const int status = headless::RunVerify(options);
        std::fclose(out);
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = -1;
    if (::waitpid(child, &status, 0) != child) {
        return -1;
    }
    *printed = ReadFile(outPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// RunHeadless (the ordinary installation) in a child process, its standard output into outPath and
// its standard error into errPath, with HOME at home and TMPDIR at home/tmp (the desktop entries and
// the configuration's copy land there). watch, when given, is asked every
// 20 ms with what the child has printed so far and its pid (it may kill it); the run is killed
// after a minute. The exit status, 128 + the signal when one ended it.
inline int RunHeadlessInChild(headless::Options options, const std::string& home, const std::string& outPath,
                              const std::string& errPath, std::string* printed,
                              const std::function<void(const std::string&, pid_t)>& watch = {}) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) {
            ::dup2(err, 2);
        }
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
        }
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TMPDIR", (home + "/tmp").c_str(), 1);
        ::mkdir((home + "/tmp").c_str(), 0700);
        options.out = stdout;
        const int code = headless::RunHeadless(options);
        std::fflush(stdout);
        ::_exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::optional<int> status;
    while (!(status = WaitChild(child, std::chrono::milliseconds(20)))) {
        if (watch) {
            watch(ReadFile(outPath), child);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            status = StopChild(child, SIGKILL, std::chrono::seconds(5));
            break;
        }
    }
    *printed = ReadFile(outPath);
    return *status;
}

// The lines of text that start with prefix.
inline std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace orvex::test
