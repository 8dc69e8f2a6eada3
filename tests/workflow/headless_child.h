// What the suites of orvex-headless --verify and --heal share: the configuration naming two nginx
// content hosts, the check run in a child process as the program runs it, and its printed lines.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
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
