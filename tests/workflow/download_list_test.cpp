#include "workflow/download_list.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/workflow/fake_view.h"
#include "workflow/orvex_dlg.h"

namespace orvex {
namespace {

TEST(DownloadList, DirPrefix) {
    struct Case {
        const char* d;
        int k;
        const char* expected;
    };
    const Case cases[] = {
        {"\\a\\b\\c", 0, ""},
        {"\\a\\b\\c", 1, "\\a"},
        {"\\a\\b\\c", 2, "\\a\\b"},
        {"\\a\\b\\c", 3, "\\a\\b\\c"},
        {"\\a\\b\\c", 9, "\\a\\b\\c"},
        {"", 0, ""},
        {"", 2, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DirPrefix(c.d, c.k), c.expected) << c.d << " " << c.k;
    }
}

TEST(DownloadList, NumberFields) {
    EXPECT_EQ(ParseHex32("0x1A2B"), 0x1A2Bu);
    EXPECT_EQ(ParseHex32("1a2b"), 0x1A2Bu);
    EXPECT_EQ(ParseHex32("  D2BE198A"), 0xD2BE198Au);
    EXPECT_EQ(ParseHex32("0xg"), 0u);
    EXPECT_EQ(ParseHex32("-1"), 0xFFFFFFFFu);
    EXPECT_EQ(ParseHex32("123456789"), 0xFFFFFFFFu);  // out of range saturates
    EXPECT_EQ(ParseHex32(""), 0u);
    EXPECT_EQ(ParseDecimal32(" 700x"), 700);
    EXPECT_EQ(ParseDecimal32("-12"), -12);
    EXPECT_EQ(ParseDecimal32("abc"), 0);
    EXPECT_EQ(ParseDecimal32("99999999999"), INT32_MAX);
    EXPECT_EQ(ParseDecimal32("-99999999999"), INT32_MIN);
}

struct LineCase {
    const char* label;
    std::string text;
    std::vector<ListEntry> expected;
};

TEST(DownloadList, LineRules) {
    const LineCase cases[] = {
        {"file line", "aldmoor.7z [a] [700] [9cf] [12]\n", {{"", "aldmoor.7z", "a", 700, 0x9CF, 12}}},
        {"CR LF ends a line", "glim.pkd [t] [5] [0x1A2B] [3]\r\n", {{"", "glim.pkd", "t", 5, 0x1A2B, 3}}},
        {"no final line end", "glim.pkd [t] [5] [1a2b] [3]", {{"", "glim.pkd", "t", 5, 0x1A2B, 3}}},
        {"indented under a directory",
         "\\data\n glim.pkd [t] [1] [2] [3]\n",
         {{"\\data", "glim.pkd", "t", 1, 2, 3}}},
        {"same line unindented", "\\data\nglim.pkd [t] [1] [2] [3]\n", {{"", "glim.pkd", "t", 1, 2, 3}}},
        {"nested directories",
         "\\a\n \\b\n  x [] [1] [1] [1]\n \\c\n  y [] [2] [2] [2]\nz [] [3] [3] [3]\n",
         {{"\\a\\b", "x", "", 1, 1, 1}, {"\\a\\c", "y", "", 2, 2, 2}, {"", "z", "", 3, 3, 3}}},
        {"directory text trimmed",
         "  \\deep dir \t\n   f [] [1] [1] [1]\n",
         {{"\\deep dir", "f", "", 1, 1, 1}}},
        {"line starting with [", "[x] [1] [2] [3]\n", {}},
        {"line without [", "readme\n\n   \n", {}},
        {"one bracketed field", "lone.pkd [only]\n", {{"", "lone.pkd", "only", 0, 0, 0}}},
        {"name trimmed, spaces count",
         "  spaced name  \t[a][4][f][2]\n",
         {{"", "spaced name", "a", 4, 0xF, 2}}},
        {"unclosed field reads empty", "f [a] [12\n", {{"", "f", "a", 0, 0, 0}}},
        {"tab is not indentation", "\\d\n\tf [a] [1] [1] [1]\n", {{"", "f", "a", 1, 1, 1}}},
        {"text stops at NUL", std::string("f [a] [1\0] [1] [1]\n", 19), {{"", "f", "a", 0, 0, 0}}},
        {"line too long is skipped",
         std::string(10240, 'x') + " [a] [1] [1] [1]\ng [b] [2] [2] [2]\n",
         {{"", "g", "b", 2, 2, 2}}},
    };
    for (const auto& c : cases) {
        std::vector<ListEntry> parsed;
        ParseListText(c.text, parsed);
        ASSERT_EQ(parsed.size(), c.expected.size()) << c.label;
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            const auto& got = parsed[i];
            const auto& want = c.expected[i];
            EXPECT_EQ(got.dir, want.dir) << c.label;
            EXPECT_EQ(got.name, want.name) << c.label;
            EXPECT_EQ(got.tag, want.tag) << c.label;
            EXPECT_EQ(got.size, want.size) << c.label;
            EXPECT_EQ(got.hash, want.hash) << c.label;
            EXPECT_EQ(got.folder, want.folder) << c.label;
        }
    }
}

TEST(DownloadList, LongNumberFieldIsCut) {
    std::vector<ListEntry> parsed;
    ParseListText("f [a] [" + std::string(300, '1') + "] [ff] [" + std::string(254, ' ') + "42]\n", parsed);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].size, INT32_MAX);
    EXPECT_EQ(parsed[0].hash, 0xFFu);
    EXPECT_EQ(parsed[0].folder, 4);  // the 256th byte onward is cut away
}

TEST(DownloadList, VersionBody) {
    EXPECT_EQ(VersionFromBody("1234\r\n"), "1234");
    // Line feeds and blanks around the identifier, as editors leave them, are not part of it.
    EXPECT_EQ(VersionFromBody("1234\n"), "1234");
    EXPECT_EQ(VersionFromBody(" 1234 \t\n"), "1234");
    EXPECT_EQ(VersionFromBody("\n\n"), "");
    EXPECT_EQ(VersionFromBody("12\r34\r\n\r\n"), "12\r34");
    EXPECT_EQ(VersionFromBody(std::string("12\0"
                                          "34",
                                          5)),
              "12");
    EXPECT_EQ(VersionFromBody(std::string(300, '7')), std::string(259, '7'));
}

class ListDlg : public ::testing::Test {
protected:
    void AddList(const std::string& folder, const std::string& text) {
        ASSERT_TRUE(test::WriteFile(folder + kListFile, text));
        dlg.ParseList(folder);
    }
    test::TempDir dir;
    test::FakeView view;
    OrvexDlg dlg{view};
};

const char* kFourLines =
    "aldmoor.7z [a] [2097152] [aa] [1]\n"
    "\\pkg\n"
    " glim.pkd [b] [1048576] [bb] [2]\n"
    " data.pkd [c] [1048576] [cc] [2]\n"
    "glim_1.pkd [d] [524288] [dd] [3]\n";

TEST_F(ListDlg, EntriesOfARefusedListCountTowardsTheNext) {
    AddList(dir.path(), kFourLines);
    EXPECT_EQ(dlg.ListEntries().size(), 4u);
    test::TempDir second;
    AddList(second.path(), "data_1.pkd [e] [524288] [ee] [3]\nextra.bin [f] [1048576] [ff] [4]\n");
    ASSERT_EQ(dlg.ListEntries().size(), 6u);
    dlg.ClassifyEntries();

    EXPECT_EQ(dlg.ArchiveUrls(), std::vector<std::string>({"1/aldmoor.7z"}));
    EXPECT_EQ(dlg.PackageUrls(), std::vector<std::string>({"2/glim.pkd", "2/data.pkd", "4/extra.bin"}));
    EXPECT_EQ(dlg.AltPackageUrls(), std::vector<std::string>({"3/glim_1.pkd", "3/data_1.pkd"}));
    EXPECT_DOUBLE_EQ(dlg.m_archiveMb.load(), 2.0);
    EXPECT_DOUBLE_EQ(dlg.m_packagesMb.load(), 4.0);
    EXPECT_DOUBLE_EQ(dlg.m_totalMb.load(), 6.0);
    EXPECT_EQ(dlg.ListEntries()[1].dir, "\\pkg");
}

TEST_F(ListDlg, LookupsTakeTheFirstEntryOfAName) {
    AddList(dir.path(), std::string(kFourLines) + "glim.pkd [x] [7] [77] [9]\n");
    EXPECT_EQ(dlg.ExpectedHash("glim.pkd"), 0xBBu);
    EXPECT_EQ(dlg.ExpectedSize("glim.pkd"), 1048576.0);
    EXPECT_EQ(dlg.ExpectedHash("GLIM.pkd"), 0u);
    EXPECT_EQ(dlg.ExpectedHash("absent"), 0u);
    EXPECT_EQ(dlg.ExpectedSize("absent"), 0.0);
}

TEST_F(ListDlg, MissingListFileIsCreatedEmptyAndAddsNothing) {
    dlg.ParseList(dir.path());
    EXPECT_TRUE(dlg.ListEntries().empty());
    EXPECT_EQ(test::ReadFile(dir / kListFile), "");
    dlg.ParseList("");
    EXPECT_TRUE(dlg.ListEntries().empty());
}

}  // namespace
}  // namespace orvex
