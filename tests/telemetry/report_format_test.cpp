/*
 * Checks the exact bytes of each report part that is built without the network: the signed token
 * and its header, the per-event values read from the status file, the JSON bodies, and the report
 * thread's handling of empty jobs. Fixed settings, device id and time stamp make every expected
 * string exact. Status-file cases first write the file into a temporary folder, because
 * ReadEventStatus and BuildEventBody read it by path.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <cctype>
#include <ctime>
#include <string>

#include "platform/ini.h"
#include "telemetry/event_report.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using test::TempDir;
using test::WriteFile;

// No test here contacts the URL; only the key and secret enter the expected strings.
const ReportSettings kSettings{"http://127.0.0.1:1/mobile/event", "0123456789ABCDEF0123456789ABCDEF",
                               "FEDCBA9876543210FEDCBA9876543210"};
const char kDevice[] = "00112233445566778899AABBCCDDEEFF";

// The token is one line of JSON with AppKey, Sign and TimeStamp as strings, ending in a line feed.
// Here the sign is the six digest characters that start at its eighth.
TEST(ReportToken, ExactBytes) {
    // MD5("0123...EF" "1700000000" "FEDC...10") = E7D4B1D047CC392264E7E90AA39B13EC.
    EXPECT_EQ(BuildReportToken(kSettings, 1700000000u),
              "{\"AppKey\":\"0123456789ABCDEF0123456789ABCDEF\",\"Sign\":\"047CC3\","
              "\"TimeStamp\":\"1700000000\"}\n");
}

// Key, stamp and secret are taken as text, so even the all-empty row yields six hex digits.
TEST(ReportToken, SignTable) {
    struct Case {
        const char* key;
        const char* stamp;
        const char* secret;
        const char* sign;
    };
    const Case cases[] = {
        {"0123456789ABCDEF0123456789ABCDEF", "1700000000", "FEDCBA9876543210FEDCBA9876543210", "047CC3"},
        // An empty secret still signs.
        {"0123456789ABCDEF0123456789ABCDEF", "1700000000", "", "1029B7"},
        {"k", "0", "s", "C67799"},
        {"", "", "", "98F00B"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReportSign(c.key, c.stamp, c.secret), c.sign) << c.key << c.stamp << c.secret;
    }
}

// Without a stamp argument the current time is used. Its decimal text must lie between two time()
// readings taken around the call and have no leading zero, and its sign must match ReportSign over
// that same text.
TEST(ReportToken, CurrentStampIsDecimalTextAndSignMatches) {
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    Json::Value token;
    ASSERT_TRUE(Json::Reader().parse(BuildReportToken(kSettings), token));
    const auto after = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_TRUE(token["TimeStamp"].isString());
    const std::string stamp = token["TimeStamp"].asString();
    ASSERT_FALSE(stamp.empty());
    EXPECT_NE(stamp[0], '0');
    const unsigned long value = std::stoul(stamp);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    const std::string sign = token["Sign"].asString();
    ASSERT_EQ(sign.size(), 6u);
    for (char ch : sign) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F')) << sign;
    }
    EXPECT_EQ(sign, ReportSign(kSettings.appKey, stamp, kSettings.signSecret));
}

// The token already ends in its line feed, so the header only puts the _SD_TOKEN_ name in front
// and no carriage return appears.
TEST(ReportToken, HeaderLineEndsWithBareLineFeed) {
    const std::string header = ReportTokenHeader(BuildReportToken(kSettings, 1700000000u));
    EXPECT_EQ(header,
              "_SD_TOKEN_: {\"AppKey\":\"0123456789ABCDEF0123456789ABCDEF\",\"Sign\":\"047CC3\","
              "\"TimeStamp\":\"1700000000\"}\n");
    EXPECT_EQ(header.find('\r'), std::string::npos);
}

// A status file as an install leaves it: the "Pause" and "Error" sections filled, "Install"
// present but empty, and an "ErrorType" key where only the error section should read it.
const char kStatusFile[] =
    "[Downloaded]\r\nVersion=\r\nDownloaded=\r\nSoulExtracted=\r\nAverageSpeed=\r\nTime=\r\n\r\n"
    "[Install]\r\nVersion=\r\nDownloaded=\r\nSoulExtracted=\r\nAverageSpeed=\r\nTime=\r\n\r\n"
    "[Pause]\r\nErrorType=77\r\nVersion=1.0.3\r\nDownloaded=37%\r\nSoulExtracted=0%\r\n"
    "AverageSpeed=512KB/S\r\nTime=00:12:05\r\n\r\n"
    "[Error]\r\nErrorType=23\r\nVersion=1.0.3\r\nDownloaded=41%\r\nSoulExtracted=0%\r\n"
    "AverageSpeed=498KB/S\r\nTime=00:13:00\r\n\r\n";

// Each code reads its own section: 11 reads Error with its ErrorType, and 6 reads Pause but skips
// the ErrorType key there. An empty path, or code 12 with no section, leaves every field empty.
TEST(ReadEventStatus, ReadsTheEventsSection) {
    TempDir dir;
    const std::string path = dir / "downinfo.ini";
    ASSERT_TRUE(WriteFile(path, kStatusFile));

    EventStatus error = ReadEventStatus(path, 11);
    EXPECT_EQ(error.errorType, "23");
    EXPECT_EQ(error.version, "1.0.3");
    EXPECT_EQ(error.downloaded, "41%");
    EXPECT_EQ(error.soulExtracted, "0%");
    EXPECT_EQ(error.averageSpeed, "498KB/S");
    EXPECT_EQ(error.time, "00:13:00");

    EventStatus pause = ReadEventStatus(path, 6);
    EXPECT_EQ(pause.errorType, "");  // only code 11 reads it
    EXPECT_EQ(pause.downloaded, "37%");

    EventStatus none = ReadEventStatus("", 6);  // before the install command
    EXPECT_EQ(none.version, "");
    EXPECT_EQ(none.downloaded, "");
    EXPECT_EQ(ReadEventStatus(path, 12).version, "");
}

// EventValue keys come out sorted by byte value, os is dropped when the context has none, and
// errortype appears only for code 11. Empty or missing values become 0% for downloaded and
// Aldmoorextracted (read from SoulExtracted), 0 for averagespeed, version and errortype, and
// 00:00:00 for time. channelid comes from the context, and a code without a name gives an empty
// EventID.
TEST(EventBody, ExactBytesTable) {
    TempDir dir;
    const std::string path = dir / "downinfo.ini";
    ASSERT_TRUE(WriteFile(path, kStatusFile));
    ReportContext withOs{path, "0", "Linux_6_1", "", kSettings, {}};
    ReportContext withoutOs{path, "0", "", "", kSettings, {}};
    ReportContext noFile{(dir / "missing/downinfo.ini"), "0", "Windows_Xp", "", kSettings, {}};
    const std::string dev = std::string("{\"DeviceID\":\"") + kDevice + "\",";

    struct Case {
        const char* name;
        const ReportContext* context;
        int code;
        std::string body;
    };
    const Case cases[] = {
        {"error_with_errortype", &withOs, 11,
         dev + "\"EventID\":\"Error\",\"EventValue\":{\"Aldmoorextracted\":\"0%\",\"averagespeed\":"
               "\"498KB/S\",\"channelid\":\"0\",\"downloaded\":\"41%\",\"errortype\":\"23\",\"os\":"
               "\"Linux_6_1\",\"time\":\"00:13:00\",\"version\":\"1.0.3\"}}\n"},
        {"pause_ignores_its_errortype_key", &withOs, 6,
         dev + "\"EventID\":\"Pause\",\"EventValue\":{\"Aldmoorextracted\":\"0%\",\"averagespeed\":"
               "\"512KB/S\",\"channelid\":\"0\",\"downloaded\":\"37%\",\"os\":\"Linux_6_1\",\"time\":"
               "\"00:12:05\",\"version\":\"1.0.3\"}}\n"},
        {"play_missing_section_defaults_and_no_os", &withoutOs, 4,
         dev + "\"EventID\":\"Play\",\"EventValue\":{\"Aldmoorextracted\":\"0%\",\"averagespeed\":\"0\","
               "\"channelid\":\"0\",\"downloaded\":\"0%\",\"time\":\"00:00:00\",\"version\":\"0\"}}\n"},
        {"install_empty_section_defaults", &withoutOs, 2,
         dev + "\"EventID\":\"Install\",\"EventValue\":{\"Aldmoorextracted\":\"0%\",\"averagespeed\":\"0\","
               "\"channelid\":\"0\",\"downloaded\":\"0%\",\"time\":\"00:00:00\",\"version\":\"0\"}}\n"},
        {"error_without_file_errortype_zero", &noFile, 11,
         dev + "\"EventID\":\"Error\",\"EventValue\":{\"Aldmoorextracted\":\"0%\",\"averagespeed\":\"0\","
               "\"channelid\":\"0\",\"downloaded\":\"0%\",\"errortype\":\"0\",\"os\":\"Windows_Xp\","
               "\"time\":\"00:00:00\",\"version\":\"0\"}}\n"},
        {"unknown_code_empty_event_id", &withoutOs, 12,
         dev + "\"EventID\":\"\",\"EventValue\":{\"Aldmoorextracted\":\"0%\",\"averagespeed\":\"0\","
               "\"channelid\":\"0\",\"downloaded\":\"0%\",\"time\":\"00:00:00\",\"version\":\"0\"}}\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildEventBody(*c.context, c.code, kDevice), c.body) << c.name;
    }
}

// The launch body always carries the same four values, with averagespeed as 0KB/S rather than the
// 0 default of other events. It adds version only once the context has one.
TEST(EventBody, LaunchReportUsesFixedValues) {
    TempDir dir;
    const std::string path = dir / "downinfo.ini";
    ASSERT_TRUE(WriteFile(path, kStatusFile));
    // Neither the status file nor the os name or channel enter the start-up report.
    ReportContext context{path, "0", "Linux_6_1", "", kSettings, {}};
    const std::string dev = std::string("{\"DeviceID\":\"") + kDevice + "\",";
    EXPECT_EQ(BuildLaunchBody(context, 5, kDevice),
              dev +
                  "\"EventID\":\"LaunchDler\",\"EventValue\":{\"Aldmoorextracted\":\"0%\","
                  "\"averagespeed\":\"0KB/S\",\"downloaded\":\"0%\",\"time\":\"00:00:00\"}}\n");
    context.version = "1.0.3";
    EXPECT_EQ(BuildLaunchBody(context, 5, kDevice),
              dev +
                  "\"EventID\":\"LaunchDler\",\"EventValue\":{\"Aldmoorextracted\":\"0%\","
                  "\"averagespeed\":\"0KB/S\",\"downloaded\":\"0%\",\"time\":\"00:00:00\","
                  "\"version\":\"1.0.3\"}}\n");
}

// An entry with an empty value is left out, and quotes and backslashes in values gain a backslash.
// An empty map still gives an empty EventValue object; code 7 names Continue.
TEST(EventJson, EmptyValuesLeftOutAndTextEscaped) {
    EventValues values{{"os", ""}, {"channelid", "0"}, {"note", "a\"b\\c"}};
    EXPECT_EQ(
        BuildEventJson(7, values, kDevice),
        std::string("{\"DeviceID\":\"") + kDevice +
            "\",\"EventID\":\"Continue\",\"EventValue\":{\"channelid\":\"0\",\"note\":\"a\\\"b\\\\c\"}}\n");
    EXPECT_EQ(BuildEventJson(7, {}, kDevice),
              std::string("{\"DeviceID\":\"") + kDevice + "\",\"EventID\":\"Continue\",\"EventValue\":{}}\n");
}

// Both a null job and a job without a context return 0.
TEST(ReportThreadProc, MissingJobOrContextSendsNothing) {
    EXPECT_EQ(ReportThreadProc(nullptr), 0);
    auto job = std::make_unique<ReportJob>();
    job->code = 2;
    EXPECT_EQ(ReportThreadProc(std::move(job)), 0);
}

}  // namespace
}  // namespace orvex
