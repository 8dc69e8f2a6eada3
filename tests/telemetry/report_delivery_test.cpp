// Reports travel through the engine's one-shot POST to the project's statistics receiver (or to a
// scripted loopback server where the exact bytes or a silent peer matter).
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/device_id.h"
#include "telemetry/event_report.h"
#include "telemetry/signed_event_reporter.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/stats_receiver_process.h"
#include "workflow/events.h"
#include "workflow/status_file.h"

namespace orvex {
namespace {

using test::FaultServer;
using test::HttpStatusOf;
using test::RawHttpExchange;
using test::Reply;
using test::StatsReceiverProcess;
using test::TempDir;

const char kKey[] = "6A1F0C3B9E2D47A8B5C60D1E2F3A4B5C";
const char kSecret[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";

Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// A status record as the workflow writes it before raising the event.
void WriteRecord(const std::string& path, int code, int percent) {
    StatusValues values;
    values.version = "2.4.1";
    values.percent = percent;
    values.averageSpeed = 640.7;
    WriteStatusRecord(path, code, "", values, 100000);
}

std::string PostRequest(const std::string& header, const std::string& body,
                        const std::string& path = "/mobile/event") {
    return "POST " + path + " HTTP/1.1\r\n" + header +
           "Accept: */*\r\nContent-Type: application/json;charset=utf-8\r\nHost: 127.0.0.1\r\n"
           "Connection: Keep-Alive\r\nContent-Length: " +
           std::to_string(body.size() + 2) + "\r\n\r\n\r\n" + body;
}

class ReportDelivery : public testing::Test {
protected:
    ReportContext Context() const {
        ReportContext context;
        context.statusFilePath = dir_ / "downinfo.ini";
        context.osName = "Linux_6_1";
        context.settings = {receiver_.EventUrl(), kKey, kSecret};
        return context;
    }

    // Report threads are detached; one still running at exit races the crypto library's own
    // clean-up, and its report may be lost to the next test's receiver.
    void TearDown() override { EXPECT_TRUE(WaitForReports(20000)); }

    TempDir dir_;
    StatsReceiverProcess receiver_{kKey, kSecret, dir_ / "events.jsonl"};
};

TEST_F(ReportDelivery, ReceiverChecksTokenPathAndBody) {
    ASSERT_NE(receiver_.Port(), 0);
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const ReportSettings good{"", kKey, kSecret};
    const std::string body =
        BuildLaunchBody(ReportContext{"", "0", "", "", good, {}}, 5, "0123456789ABCDEF0123456789ABCDEF");
    const std::string goodHeader = ReportTokenHeader(BuildReportToken(good, now));

    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"valid", PostRequest(goodHeader, body), 200},
        {"wrong_secret", PostRequest(ReportTokenHeader(BuildReportToken({"", kKey, "other"}, now)), body),
         403},
        {"wrong_key", PostRequest(ReportTokenHeader(BuildReportToken({"", "other", kSecret}, now)), body),
         403},
        {"stale_stamp", PostRequest(ReportTokenHeader(BuildReportToken(good, now - 3600)), body), 403},
        {"future_stamp", PostRequest(ReportTokenHeader(BuildReportToken(good, now + 3600)), body), 403},
        {"no_token", PostRequest("", body), 403},
        {"token_not_json", PostRequest("_SD_TOKEN_: {\"AppKey\"\n", body), 403},
        {"wrong_path", PostRequest(goodHeader, body, "/mobile/other"), 404},
        {"body_not_json", PostRequest(goodHeader, "{\"DeviceID\":"), 400},
        {"body_without_event_id", PostRequest(goodHeader, "{\"DeviceID\":\"X\",\"EventValue\":{}}\n"), 400},
        {"get", "GET /mobile/event HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HttpStatusOf(RawHttpExchange(receiver_.Port(), c.request)), c.status) << c.name;
    }
    // Only the valid report is recorded, byte for byte without its line feed.
    const std::vector<std::string> lines = receiver_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0] + "\n", body);
    EXPECT_EQ(receiver_.Stop(), 0);  // SIGTERM ends it cleanly
}

TEST_F(ReportDelivery, TwoQuickEventsArriveWithTheirOwnCodes) {
    ASSERT_NE(receiver_.Port(), 0);
    const ReportContext context = Context();
    WriteRecord(context.statusFilePath, kEventPause, 37);
    WriteRecord(context.statusFilePath, kEventContinue, 38);
    ReportEventAsync(context, 6);
    ReportEventAsync(context, 7);

    std::vector<std::string> lines = receiver_.WaitForLines(2);
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::pair<std::string, std::string>> got;
    for (const std::string& line : lines) {
        const Json::Value body = Parse(line);
        got.emplace_back(body["EventID"].asString(), body["EventValue"]["downloaded"].asString());
        EXPECT_EQ(body["DeviceID"].asString(), GetDeviceId());
        EXPECT_EQ(body["EventValue"]["os"].asString(), "Linux_6_1");
    }
    std::sort(got.begin(), got.end());
    const std::vector<std::pair<std::string, std::string>> want{{"Continue", "38%"}, {"Pause", "37%"}};
    EXPECT_EQ(got, want);
}

TEST_F(ReportDelivery, PlayReportIsRecordedWhenTheWaitEnds) {
    ASSERT_NE(receiver_.Port(), 0);
    const ReportContext context = Context();
    WriteRecord(context.statusFilePath, kEventPlay, 100);
    ReportEventAndWait(context, 4);
    // No polling: the receiver recorded the report before it answered, and the wait covered the answer.
    const std::vector<std::string> lines = receiver_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Parse(lines[0])["EventID"].asString(), "Play");
    EXPECT_EQ(Parse(lines[0])["EventValue"]["downloaded"].asString(), "100%");
}

TEST_F(ReportDelivery, EmptySecretStillSigns) {
    TempDir outDir;
    StatsReceiverProcess open{kKey, "", outDir / "events.jsonl"};
    ASSERT_NE(open.Port(), 0);
    ReportContext context = Context();
    context.settings = {open.EventUrl(), kKey, ""};
    ReportLaunchEvent(context, 5);
    const std::vector<std::string> lines = open.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0] + "\n", BuildLaunchBody(context, 5, GetDeviceId()));
}

// The whole report path of an installation, through the workflow's status file and event seam:
// each step writes its status record and raises its event; every report reaches the receiver with
// a valid sign and its own record's values.
TEST_F(ReportDelivery, InstallationEventSequence) {
    ASSERT_NE(receiver_.Port(), 0);
    const std::string statusFile = dir_ / "downinfo.ini";
    const std::string url = receiver_.EventUrl();
    std::string currentStatusFile;  // what the workflow's status-file path holds at each step
    SignedEventReporter reporter([&] {
        return ReportContext{currentStatusFile, "0", "Linux_6_1", "", {url, kKey, kSecret}, {}};
    });
    EventReporter& events = reporter;

    ReportLaunchEvent(ReportContext{"", "0", "Linux_6_1", "", {url, kKey, kSecret}, {}}, kEventLaunch);
    currentStatusFile = statusFile;
    ASSERT_TRUE(CreateStatusFile(statusFile));

    struct Step {
        int code;
        int percent;
        const char* errorType;
        const char* want;  // EventID/downloaded/averagespeed/errortype as the receiver recorded it
    };
    const Step steps[] = {
        {kEventInstall, 0, "", "Install/0%/0KB/S/"},
        {kEventDownloaded, 1, "", "Downloaded/1%/640KB/S/"},
        {kEventDownloaded, 5, "", "Downloaded/5%/640KB/S/"},
        {kEventError, 7, "23", "Error/7%/640KB/S/23"},
        {kEventPause, 7, "", "Pause/7%/640KB/S/"},
        {kEventContinue, 7, "", "Continue/7%/640KB/S/"},
        {kEventDecompress, 100, "", "Decompress/100%/640KB/S/"},
        {kEventMd5Check, 100, "", "Md5Check/100%/640KB/S/"},
        {kEventReady2Play, 100, "", "Ready2Play/100%/640KB/S/"},
    };
    std::vector<std::string> want{"LaunchDler/0%/0KB/S/"};
    for (const Step& s : steps) {
        StatusValues values;
        values.version = "2.4.1";
        values.percent = s.percent;
        values.averageSpeed = s.percent == 0 ? 0.0 : 640.7;
        events.ReportEventAsync(s.code, WriteStatusRecord(statusFile, s.code, s.errorType, values, 100000));
        want.push_back(s.want);
        // A section is rewritten by a later step (two download milestones); the earlier report must
        // have read it first, as it has once it arrived.
        ASSERT_EQ(receiver_.WaitForLines(want.size()).size(), want.size()) << s.want;
    }
    // The finishing step removed the download folder: the play record is not stored, yet the
    // report carries the figures the workflow raised it with.
    currentStatusFile = dir_ / "removed/downinfo.ini";
    StatusValues last;
    last.version = "2.4.1";
    last.percent = 100;
    last.averageSpeed = 640.7;
    events.ReportEventAndWait(kEventPlay, WriteStatusRecord(currentStatusFile, kEventPlay, "", last, 100000));
    EXPECT_FALSE(std::filesystem::exists(currentStatusFile));
    want.push_back("Play/100%/640KB/S/");

    std::vector<std::string> got;
    for (const std::string& line : receiver_.Lines()) {
        const Json::Value body = Parse(line);
        const Json::Value& values = body["EventValue"];
        got.push_back(body["EventID"].asString() + "/" + values["downloaded"].asString() + "/" +
                      values["averagespeed"].asString() + "/" + values.get("errortype", "").asString());
        for (const std::string& key : values.getMemberNames()) {
            EXPECT_TRUE(values[key].isString()) << line;
        }
        if (body["EventID"].asString() != "LaunchDler") {
            EXPECT_EQ(values["time"].asString(), "00:01:40") << line;
            EXPECT_EQ(values["version"].asString(), "2.4.1") << line;
        }
    }
    EXPECT_EQ(got, want);
}

TEST(ReportRequest, ExactBytesOnTheWire) {
    FaultServer server;
    server.Push(Reply::Whole("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ReportContext context;
    context.settings = {server.Url("/mobile/event"), kKey, kSecret};
    ReportLaunchEvent(context, 5);

    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string request = server.Requests()[0];
    // The token's time stamp is the only value this test cannot know in advance.
    const std::size_t at = request.find("\"TimeStamp\":\"");
    ASSERT_NE(at, std::string::npos);
    const auto stamp = static_cast<std::uint32_t>(std::stoul(request.substr(at + 13)));
    const std::string header = ReportTokenHeader(BuildReportToken(context.settings, stamp));
    EXPECT_EQ(request, PostRequest(header, BuildLaunchBody(context, 5, GetDeviceId())));
}

TEST(ReportRequest, SilentHostNeverBlocksTheCaller) {
    // The server reads the report and then holds the connection without answering until the
    // caller has returned from raising the event (or gives up after a while, which fails the test).
    std::mutex mutex;
    std::condition_variable changed;
    bool callerReturned = false;
    std::atomic<bool> returnedWhileHeld{false};
    std::atomic<int> requests{0};
    FaultServer server;
    server.SetHandler([&](const std::string&, int) {
        std::unique_lock<std::mutex> lock(mutex);
        returnedWhileHeld = changed.wait_for(lock, std::chrono::seconds(5), [&] { return callerReturned; });
        ++requests;
        changed.notify_all();
        return Reply::Whole("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    ReportContext context;
    context.settings = {server.Url("/mobile/event"), kKey, kSecret};

    ReportEventAsync(context, 3);
    {
        std::lock_guard<std::mutex> lock(mutex);
        callerReturned = true;
    }
    changed.notify_all();
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return requests.load() == 1; }));
    EXPECT_TRUE(returnedWhileHeld.load());
    lock.unlock();
    EXPECT_TRUE(WaitForReports(20000));
}

}  // namespace
}  // namespace orvex
