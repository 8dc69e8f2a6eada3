// Linked into a program that the fault matrix runs: when ORVEX_FAULTS_CA names a PEM file, the
// program trusts those roots instead of its embedded bundle from its first instruction on, so that
// its HTTPS transfers reach the loopback hosts of the run.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/test_ca.h"

namespace {

std::unique_ptr<orvex::test::ScopedTestCaTrust> TrustFromEnvironment() {
    const char* caFile = std::getenv("ORVEX_FAULTS_CA");
    if (caFile == nullptr) {
        return nullptr;
    }
    std::ifstream in(caFile, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    return std::make_unique<orvex::test::ScopedTestCaTrust>(pem.str());
}

const std::unique_ptr<orvex::test::ScopedTestCaTrust> g_trust = TrustFromEnvironment();

}  // namespace
