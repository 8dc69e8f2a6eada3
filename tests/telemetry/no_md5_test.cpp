// Reports on a system whose OpenSSL refuses MD5 (a configuration that asks every algorithm to come
// from the FIPS provider, which is not loaded): no report may end the program; each is dropped
// with a log line. Its own binary, so the configuration is read before anything else uses OpenSSL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "down/include/nn_log.h"
#include "telemetry/device_id.h"
#include "telemetry/event_report.h"
#include "telemetry/md5_hex.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

TEST(ReportsWithoutMd5, AreDroppedWithALogLineAndTheProgramGoesOn) {
    ::setenv("OPENSSL_CONF", (test::SourceDir() + "/tests/telemetry/fips_only.cnf").c_str(), 1);
    ASSERT_EQ(Md5UpperHex("abc"), "") << "this OpenSSL still gives MD5 under the FIPS-only setting";

    std::mutex lock;
    std::vector<std::string> lines;
    SetEngineLogSink([&](std::string_view line) {
        std::lock_guard guard(lock);
        lines.emplace_back(line);
    });
    ReportContext context;
    // Nothing listens on port 1: a report that went out anyway would only fail, not be seen, so
    // the drop is judged by the log line and the result.
    context.settings = {"http://127.0.0.1:1/mobile/event", "0123456789ABCDEF0123456789ABCDEF", "secret"};
    context.version = "1.0.0";
    EXPECT_EQ(ReportSign(context.settings.appKey, "1700000000", context.settings.signSecret), "");
    EXPECT_EQ(BuildReportToken(context.settings, 1700000000u), "");

    ReportLaunchEvent(context, 5);  // the start-up report, on the calling thread
    ReportEventAndWait(context, 4);
    auto job = std::make_unique<ReportJob>();
    job->context = std::make_shared<const ReportContext>(context);
    job->code = 2;
    EXPECT_EQ(ReportThreadProc(std::move(job)), 0) << "nothing was sent";
    SetEngineLogSink({});

    std::lock_guard guard(lock);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("dropped"), std::string::npos) << line;
        EXPECT_EQ(line.back(), '\n');
    }
    EXPECT_NE(lines[0].find("(5)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("(4)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace orvex
