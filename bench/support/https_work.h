// The start every HTTPS bench shares: the loopback test CA must be usable, and the run gets a fresh
// folder under the temporary directory that nginx's worker user can read.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/test_ca.h"

namespace orvex::bench {

// The test CA, or nullptr after saying on standard error why it cannot be made.
inline const orvex::test::TestCa* ReadyTestCa() {
    const auto& ca = orvex::test::GetTestCa();
    if (!ca.ok) {
        std::fprintf(stderr, "test CA: %s\n", ca.error.c_str());
        return nullptr;
    }
    return &ca;
}

// "<tmp>/<name>-XXXXXX/" made and opened to others for reading; empty when it cannot be made.
inline std::string MakeWorkFolder(const std::string& name) {
    std::string work = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(work.data()) == nullptr) {
        std::perror("mkdtemp");
        return {};
    }
    ::chmod(work.c_str(), 0755);
    return work + "/";
}

}  // namespace orvex::bench
