/*
 * Checks the status file's pieces one at a time: the hh:mm:ss text for elapsed ticks, the exact
 * bytes of a new file, how each value of a record is written, when nothing is written, how a speed
 * becomes an unsigned whole number, and the names each event code maps to. Each test makes its
 * file in its own temporary folder, so no test sees another's file.
 */
#include "workflow/status_file.h"

#include <gtest/gtest.h>

#include "platform/ini.h"
#include "tests/support/temp_dir.h"
#include "workflow/events.h"

namespace orvex {
namespace {

TEST(StatusFile, FormatElapsed) {
    struct Case {
        std::uint32_t now, start;
        const char* text;
    };
    // Parts of a second are dropped, not rounded: 999 ms still shows 00:00:00, and 61000 ms is 61
    // s, so one minute and one second.
    const Case cases[] = {
        {0, 0, "00:00:00"},
        {999, 0, "00:00:00"},
        {61000, 0, "00:01:01"},
        {(25u * 3600u + 3u * 60u) * 1000u, 0, "01:03:00"},  // hours wrap after 24
        {(23u * 3600u + 59u * 60u + 59u) * 1000u + 999u, 0, "23:59:59"},
        {500, 0xFFFFFE0Cu, "00:00:01"},  // the tick wrapped: 1000 ms have passed
        {1000, 5000, "17:02:43"},        // start after now: the unsigned difference, 2^32 - 4000 ms
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatElapsed(c.now, c.start), c.text) << c.now << " " << c.start;
    }
}

TEST(StatusFile, NewFileHoldsElevenEmptySectionsByteForByte) {
    std::string expected;
    // Ten sections share the same five empty keys in this order, each line ending in CR LF and
    // each section followed by a blank line; Error comes last with ErrorType before them, which
    // makes eleven.
    for (const char* section : {"Downloaded", "Install", "Quit", "Play", "Init", "Pause", "Continue",
                                "Finish", "CheckStatus", "Decompress"}) {
        expected += std::string("[") + section +
                    "]\r\nVersion=\r\nDownloaded=\r\nSoulExtracted=\r\nAverageSpeed=\r\nTime=\r\n\r\n";
    }
    expected +=
        "[Error]\r\nErrorType=\r\nVersion=\r\nDownloaded=\r\nSoulExtracted=\r\nAverageSpeed=\r\nTime="
        "\r\n\r\n";

    test::TempDir dir;
    const std::string path = dir / "downinfo.ini";
    ASSERT_TRUE(CreateStatusFile(path));
    EXPECT_EQ(test::ReadFile(path), expected);
}

TEST(StatusFile, ExistingFileKeepsItsValues) {
    test::TempDir dir;
    const std::string path = dir / "downinfo.ini";
    ASSERT_TRUE(test::WriteFile(path, "[Pause]\r\nDownloaded=37%\r\n"));
    // An existing file counts as success and is left as it was, even when it lacks most of the
    // eleven sections.
    EXPECT_TRUE(CreateStatusFile(path));
    EXPECT_EQ(test::ReadFile(path), "[Pause]\r\nDownloaded=37%\r\n");
}

TEST(StatusFile, CreationFailsWhereNoFileCanBeMade) {
    test::TempDir dir;
    // A path whose folder does not exist and an empty path both give false.
    EXPECT_FALSE(CreateStatusFile(dir / "no-such-folder/downinfo.ini"));
    EXPECT_FALSE(CreateStatusFile(""));
}

TEST(StatusFile, RecordStoresEachValueInItsForm) {
    test::TempDir dir;
    const std::string path = dir / "downinfo.ini";
    ASSERT_TRUE(CreateStatusFile(path));
    StatusValues values;
    values.version = "1234";
    values.percent = 37;
    values.extracted = 12;
    values.averageSpeed = 512.9;
    values.elapsedFrom = 1000;
    // Time is now minus elapsedFrom: 3723000 ms is 3723 s, so one hour, two minutes and three
    // seconds. The speed 512.9 is cut to 512, and the error text 99 given with a Pause record is
    // not stored.
    WriteStatusRecord(path, kEventPause, "99", values, 1000 + 3723000);

    auto read = [&](const char* section, const char* key) { return IniRead(path, section, key, "<none>"); };
    EXPECT_EQ(read("Pause", "Version"), "1234");
    EXPECT_EQ(read("Pause", "Downloaded"), "37%");
    EXPECT_EQ(read("Pause", "SoulExtracted"), "12%");
    EXPECT_EQ(read("Pause", "AverageSpeed"), "512KB/S");
    EXPECT_EQ(read("Pause", "Time"), "01:02:03");
    EXPECT_EQ(read("Pause", "ErrorType"), "<none>");  // only the Error record has it
    EXPECT_EQ(read("Init", "Time"), "");
}

TEST(StatusFile, ErrorRecordPutsErrorTypeFirst) {
    test::TempDir dir;
    const std::string path = dir / "downinfo.ini";
    // No CreateStatusFile comes first: the record alone makes the file, which then holds only the
    // Error section, with no blank line after it. Default values come out as 0%, 0KB/S and
    // 00:00:00.
    WriteStatusRecord(path, kEventError, "23", StatusValues{}, 0);
    EXPECT_EQ(test::ReadFile(path),
              "[Error]\r\nErrorType=23\r\nVersion=\r\nDownloaded=0%\r\nSoulExtracted=0%\r\nAverageSpeed=0KB/"
              "S\r\nTime=00:00:00\r\n");
}

TEST(StatusFile, NothingIsWrittenWithoutAPathOrForAnUnknownCode) {
    test::TempDir dir;
    const std::string path = dir / "downinfo.ini";
    // An empty path, and codes 0 and 12, whose section names are empty as the last test shows,
    // leave the file unmade or empty.
    WriteStatusRecord("", kEventPause, "", StatusValues{}, 0);
    WriteStatusRecord(path, 0, "", StatusValues{}, 0);
    WriteStatusRecord(path, 12, "", StatusValues{}, 0);
    EXPECT_FALSE(test::ReadFile(path).size() > 0);
}

TEST(StatusFile, SpeedTruncation) {
    struct Case {
        double value;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {512.9, 512u}, {0.0, 0u}, {-0.5, 0u}, {-5.5, 0xFFFFFFFBu}, {4294967296.0 + 7, 7u}, {1e300, 0u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TruncateToUnsigned(c.value), c.expected) << c.value;
    }
}

// Each event's reported name and its record's section, which the reports read back.
TEST(StatusFile, EventAndSectionNames) {
    // Both tables are indexed by code, and code 0 has empty names. Only codes 5, 8 and 9 differ
    // between event and section: LaunchDler and Init, Ready2Play and Finish, Md5Check and
    // CheckStatus.
    const char* ids[] = {"",      "Downloaded", "Install",    "Quit",     "Play",       "LaunchDler",
                         "Pause", "Continue",   "Ready2Play", "Md5Check", "Decompress", "Error"};
    const char* sections[] = {"",      "Downloaded", "Install", "Quit",        "Play",       "Init",
                              "Pause", "Continue",   "Finish",  "CheckStatus", "Decompress", "Error"};
    for (int code = 0; code <= 11; ++code) {
        EXPECT_EQ(EventName(code), ids[code]) << code;
        EXPECT_EQ(StatusSectionName(code), sections[code]) << code;
    }
    // Codes above 11 and below 0 give empty names in both tables.
    for (int code : {12, -1}) {
        EXPECT_EQ(EventName(code), "") << code;
        EXPECT_EQ(StatusSectionName(code), "") << code;
    }
}

}  // namespace
}  // namespace orvex
