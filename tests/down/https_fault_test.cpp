// Transfers that break inside the TLS stream: a relay passes the server's bytes until the answer
// has grown past a point, then falls silent or cuts the connection.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/down/https_fixture.h"
#include "tests/down/https_relay.h"

namespace orvex::test {
namespace {

struct FaultCase {
    const char* label;
    TcpRelay::Fault fault;
    const char* error;  // libcurl's text for the failure, when it is certain
};

class HttpsFaultTest : public HttpsTest, public ::testing::WithParamInterface<FaultCase> {};

// The broken transfer fails with result 0, leaves nothing under the final name and keeps what
// arrived in the temporary file; the next call through the (now healthy) relay resumes from there
// to a correct file.
TEST_P(HttpsFaultTest, BrokenTransferKeepsWhatArrivedAndTheNextCallResumes) {
    std::string source = Serve("data_1.pkd", RandomBytes(2000000, 21));
    TcpRelay relay(nginx->Port(0), 600000, GetParam().fault);
    ASSERT_TRUE(relay.ok());
    const std::string list = UrlList({relay.Url("data_1.pkd")});
    const std::string temp = downloads / "data_1.pkd.bv!";

    testing::internal::CaptureStderr();
    EXPECT_EQ(Download(list), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(relay.FaultHappened());
    EXPECT_NE(err.find("curl_easy_perform() failed: " + temp + ", " + GetParam().error), std::string::npos)
        << err;
    EXPECT_FALSE(FileExists(downloads / "data_1.pkd"));
    std::int64_t kept = FileLength(temp);
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 600000);
    EXPECT_EQ(ReadFile(temp), source.substr(0, static_cast<std::size_t>(kept)));

    EXPECT_EQ(Download(list), 1);
    EXPECT_EQ(ReadFile(downloads / "data_1.pkd"), source);
    EXPECT_FALSE(FileExists(temp));
    auto all = nginx->WaitForAccesses(0, 4);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().method, "GET");
    EXPECT_EQ(all.back().range, "bytes=" + std::to_string(kept) + "-");
}

// The stall case waits out the low-speed limit (under 1 byte/s for 10 s): about 10 s.
INSTANTIATE_TEST_SUITE_P(Faults, HttpsFaultTest,
                         ::testing::Values(FaultCase{"DroppedConnection", TcpRelay::Fault::kDrop, ""},
                                           FaultCase{"StallOfTenSeconds", TcpRelay::Fault::kStall,
                                                     "Timeout was reached"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orvex::test
