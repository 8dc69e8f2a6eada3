// orvex-headless as the fault matrix runs it: the same console driver, trusting the CA made for the
// run instead of the embedded bundle, and answering the free-space question with a fixed figure, so
// that a small size-limited mount can stand in for an install folder. Both come from the
// environment, which the matrix sets for each run:
//   ORVEX_FAULTS_CA       a PEM file of trusted roots
//   ORVEX_FAULTS_FREE_GB  the free space the installer's check sees, in whole gigabytes
//   ORVEX_FAULTS_REPORT_URL, ORVEX_FAULTS_REPORT_KEY, ORVEX_FAULTS_REPORT_SECRET
//                         where the event reports go and how they are signed (the build's own
//                         settings when the URL is not set)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/drives.h"
#include "tests/support/test_ca.h"
#include "tools/headless/headless.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: orvex-headless-under-test CONFIG.ini INSTALL_DIR\n");
        return 2;
    }
    std::unique_ptr<orvex::test::ScopedTestCaTrust> trust;
    if (const char* caFile = std::getenv("ORVEX_FAULTS_CA")) {
        std::ifstream in(caFile, std::ios::binary);
        std::ostringstream pem;
        pem << in.rdbuf();
        if (!in || pem.str().empty()) {
            std::fprintf(stderr, "orvex-headless-under-test: cannot read %s\n", caFile);
            return 2;
        }
        trust = std::make_unique<orvex::test::ScopedTestCaTrust>(pem.str());
    }
    if (const char* freeGb = std::getenv("ORVEX_FAULTS_FREE_GB")) {
        const std::uint64_t bytes = std::strtoull(freeGb, nullptr, 10) << 30;
        orvex::SetFreeSpaceQuery([bytes](const std::string&) { return std::optional<std::uint64_t>(bytes); });
    }
    orvex::headless::Options options;
    options.configPath = argv[1];
    options.installDir = argv[2];
    options.progressIntervalMs = 500;
    if (const char* url = std::getenv("ORVEX_FAULTS_REPORT_URL")) {
        const char* key = std::getenv("ORVEX_FAULTS_REPORT_KEY");
        const char* secret = std::getenv("ORVEX_FAULTS_REPORT_SECRET");
        options.reports =
            orvex::ReportSettings{url, key != nullptr ? key : "", secret != nullptr ? secret : ""};
    }
    return orvex::headless::RunHeadless(options);
}
