/*
 * Checks how list text becomes ListEntry records and how OrvexDlg uses them. The helpers
 * DirPrefix, ParseHex32 and ParseDecimal32 are tested alone. ParseListText must either fill the
 * vector or return a ListError naming the first bad size line, which DescribeListError and
 * ListErrorText then render. The ListDlg fixture writes a list file into a folder and calls
 * OrvexDlg::ParseList, so entries from several folders pile up before ClassifyEntries splits them
 * into URL groups and megabyte totals, and ExpectedHash and ExpectedSize read them back.
 */
#include "workflow/download_list.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/workflow/fake_view.h"
#include "workflow/orvex_dlg.h"

namespace orvex {
namespace {

// DirPrefix keeps the first k backslash-led components of d: k=2 turns "\a\b\c" into "\a\b", k=0
// gives the empty string, and a k past the component count returns d whole; an empty d stays empty
// for any k.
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

// ParseHex32 skips leading blanks and an optional 0x, reads hex digits to the first other
// character and gives 0 when none are read; a leading minus and values past 32 bits both give
// 0xFFFFFFFF. ParseDecimal32 also stops at the first non-digit (" 700x" is 700) and clamps to the
// int32 range in both directions.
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

// One ParseListText input: a label for failure messages, the raw text, and the entries it must
// yield, in order.
struct LineCase {
    const char* label;
    std::string text;
    std::vector<ListEntry> expected;
};

// A backslash line names a directory, and a later entry belongs to it only when indented by more
// spaces. In the nested case "\a" at depth 0, " \b" at depth 1 and "  x" at depth 2 give "\a\b"; "
// \c" then replaces \b, so y lands in "\a\c", and unindented z returns to the root. After the name
// come tag, size, hash and folder, and a missing one reads as 0.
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
        // Sizes are 64-bit: every byte count a file can have, exactly.
        {"size 2^31", "a.7z [a] [2147483648] [1] [1]\n", {{"", "a.7z", "a", 2147483648LL, 1, 1}}},
        {"size 2^32 + 1", "a.7z [a] [4294967297] [1] [1]\n", {{"", "a.7z", "a", 4294967297LL, 1, 1}}},
        {"size 6 GiB", "a.7z [a] [6442450944] [1] [1]\n", {{"", "a.7z", "a", 6442450944LL, 1, 1}}},
        {"size 2^63 - 1", "a.7z [a] [9223372036854775807] [1] [1]\n", {{"", "a.7z", "a", INT64_MAX, 1, 1}}},
        {"size with blanks and a plus", "a.7z [a] [ +700 ] [1] [1]\n", {{"", "a.7z", "a", 700, 1, 1}}},
        {"blank size reads as 0", "a.7z [a] [  ] [1] [1]\n", {{"", "a.7z", "a", 0, 1, 1}}},
    };
    // Every text here must parse without error; entries are compared field by field so a failure
    // names the case.
    for (const auto& c : cases) {
        std::vector<ListEntry> parsed;
        const ListError error = ParseListText(c.text, parsed);
        EXPECT_TRUE(error.Ok()) << c.label << ": " << DescribeListError(error);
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

// Numeric fields are read from at most 255 bytes: 250 blanks plus "12345678" keeps only "12345",
// and 254 blanks plus "42" keeps only "4".
TEST(DownloadList, LongNumberFieldIsCut) {
    std::vector<ListEntry> parsed;
    ASSERT_TRUE(
        ParseListText(
            "f [a] [" + std::string(250, ' ') + "12345678] [ff] [" + std::string(254, ' ') + "42]\n", parsed)
            .Ok());
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].size, 12345);  // the 256th byte onward is cut away
    EXPECT_EQ(parsed[0].hash, 0xFFu);
    EXPECT_EQ(parsed[0].folder, 4);
}

// A size the installer cannot take is the publisher's mistake: the list is refused whole, naming
// the first such line, rather than read as some other number. Every other line keeps its lenient
// reading.
TEST(DownloadList, BrokenSizeFieldRefusesTheListNamingTheLine) {
    const std::string before =
        "aldmoor.7z [a] [700] [9cf] [12]\r\n"
        "\\data\r\n"
        "\r\n"
        " glim.pkd [t] [5] [1] [2]\r\n";
    struct Case {
        const char* field;
        ListFault fault;
        std::string shownField;
    };
    // The sign is checked before the value, so "-0" counts as negative; hex, inner blanks and a
    // lone plus are not numbers; anything past INT64_MAX is too large, and the field the error
    // shows has its outer blanks trimmed.
    const Case cases[] = {
        {"-1", ListFault::kSizeNegative, "-1"},
        {"-0", ListFault::kSizeNegative, "-0"},
        {"12abc", ListFault::kSizeNotNumber, "12abc"},
        {"abc", ListFault::kSizeNotNumber, "abc"},
        {"1 2", ListFault::kSizeNotNumber, "1 2"},
        {"+", ListFault::kSizeNotNumber, "+"},
        {"0x10", ListFault::kSizeNotNumber, "0x10"},
        {"9223372036854775808", ListFault::kSizeTooLarge, "9223372036854775808"},
        {"99999999999999999999", ListFault::kSizeTooLarge, "99999999999999999999"},
        {"  18446744073709551617 ", ListFault::kSizeTooLarge, "18446744073709551617"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const std::string bad = " data.pkd [t] [" + std::string(c.field) + "] [1] [2]";
        const std::string text = before + bad + "\r\n" + "data_1.pkd [t] [-7] [1] [2]\r\n";
        // The vector starts with one entry so the test sees that a refused list neither clears nor
        // extends it.
        std::vector<ListEntry> parsed = {ListEntry{"", "kept", "", 1, 1, 1}};
        const ListError error = ParseListText(text, parsed);
        EXPECT_FALSE(error.Ok());
        EXPECT_EQ(error.line, 5u);  // the first faulty line, the blank line counted
        EXPECT_EQ(error.fault, c.fault);
        EXPECT_EQ(error.field, c.shownField);
        EXPECT_EQ(error.text, bad);
        // Nothing of a refused list is taken, not even the lines before the fault.
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].name, "kept");
        const std::string described = DescribeListError(error);
        // rfind at 0 checks that the English description begins with the line number and quoted
        // field; ListErrorText is the Chinese form of the same error.
        EXPECT_EQ(described.rfind("line 5: the size field \"" + c.shownField + "\"", 0), 0u) << described;
        EXPECT_NE(described.find(bad), std::string::npos) << described;
        const std::string shown = ListErrorText(error);
        EXPECT_NE(shown.find("第 5 行"), std::string::npos) << shown;
        EXPECT_NE(shown.find(bad), std::string::npos) << shown;
    }
}

// What an error shows of its line stays short and printable, whatever the line held.
TEST(DownloadList, ErrorShowsALineCutAndPrintable) {
    // The 300-byte name exceeds kListErrorShownChars, so the shown line stops inside the name and
    // ends in "..."; the 60-digit field is cut the same way at kListErrorFieldChars.
    const std::string longName(300, 'n');
    std::vector<ListEntry> parsed;
    ListError error = ParseListText(longName + "\t[a] [" + std::string(60, '9') + "] [1] [2]\n", parsed);
    EXPECT_EQ(error.line, 1u);
    EXPECT_EQ(error.fault, ListFault::kSizeTooLarge);
    EXPECT_EQ(error.text, std::string(kListErrorShownChars, 'n') + "...");
    EXPECT_EQ(error.field, std::string(kListErrorFieldChars, '9') + "...");

    // The bytes 0x01 and 0xff show as '?', and the CR LF ending is left out of the shown text.
    error = ParseListText("ok [a] [1] [1] [1]\nf\x01\xff [a] [x] [1] [2]\r\n", parsed);
    EXPECT_EQ(error.line, 2u);
    EXPECT_EQ(error.text, "f?? [a] [x] [1] [2]");
    // The numbers are those of the whole text: a line after a NUL still counts as its own line.
    error = ParseListText(std::string("a [] [1] [1] [1]\0junk\nb [] [2] [2] [2]\nc [] [-3] [3] [3]\n", 57),
                          parsed);
    EXPECT_EQ(error.line, 3u);
}

// Trimming touches only the edges (an inner CR stays), the body ends at a NUL, and at most 259
// characters are kept, as the 300-digit body shows.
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

// Each test gets a fresh folder and an OrvexDlg bound to a FakeView; AddList drops ParseList's
// result, so tests that need the error call ParseList directly.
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

// Five lines but four entries: the \pkg line only sets the directory of the two indented packages.
// The sizes are 2 MiB, 1 MiB, 1 MiB and 512 KiB.
const char* kFourLines =
    "aldmoor.7z [a] [2097152] [aa] [1]\n"
    "\\pkg\n"
    " glim.pkd [b] [1048576] [bb] [2]\n"
    " data.pkd [c] [1048576] [cc] [2]\n"
    "glim_1.pkd [d] [524288] [dd] [3]\n";

// The second folder's entries are appended after the first four. URLs read folder/name in list
// order, and both _1 names land in the alternate group. The sums use 2^20 bytes: 2097152 gives
// 2.0, packages are 1+1+1 MiB plus two 0.5 MiB alternates, 4.0, and the total is 6.0.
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
    // Index 1 is glim.pkd, since the directory line yields no entry.
    EXPECT_EQ(dlg.ListEntries()[1].dir, "\\pkg");
}

// With glim.pkd listed twice, lookups return the first entry's hash 0xBB, not 0x77; names match
// case by case, and an unknown name gives 0.
TEST_F(ListDlg, LookupsTakeTheFirstEntryOfAName) {
    AddList(dir.path(), std::string(kFourLines) + "glim.pkd [x] [7] [77] [9]\n");
    EXPECT_EQ(dlg.ExpectedHash("glim.pkd"), 0xBBu);
    EXPECT_EQ(dlg.ExpectedSize("glim.pkd"), 1048576);
    EXPECT_EQ(dlg.ExpectedHash("GLIM.pkd"), 0u);
    EXPECT_EQ(dlg.ExpectedHash("absent"), 0u);
    EXPECT_EQ(dlg.ExpectedSize("absent"), 0);
}

TEST_F(ListDlg, ARefusedListAddsNothingAndLargeSizesCountInMiB) {
    AddList(dir.path(), "aldmoor.7z [a] [6442450944] [aa] [1]\nglim.pkd [b] [4294967297] [bb] [2]\n");
    test::TempDir second;
    ASSERT_TRUE(test::WriteFile(second / kListFile, "data.pkd [c] [1] [cc] [2]\nbad [d] [12abc] [dd] [2]\n"));
    const ListError error = dlg.ParseList(second.path());
    EXPECT_EQ(error.line, 2u);
    EXPECT_EQ(error.fault, ListFault::kSizeNotNumber);
    ASSERT_EQ(dlg.ListEntries().size(), 2u);
    EXPECT_EQ(dlg.ExpectedSize("aldmoor.7z"), 6442450944LL);
    EXPECT_EQ(dlg.ExpectedSize("glim.pkd"), 4294967297LL);
    EXPECT_EQ(dlg.ExpectedHash("data.pkd"), 0u);
    dlg.ClassifyEntries();
    EXPECT_DOUBLE_EQ(dlg.m_archiveMb.load(), 6144.0);
    EXPECT_DOUBLE_EQ(dlg.m_totalMb.load(), 6144.0 + 4096.0 + 1.0 / 1048576.0);
}

// ParseList on a folder without the list file writes an empty one there; an empty folder string
// adds nothing either.
TEST_F(ListDlg, MissingListFileIsCreatedEmptyAndAddsNothing) {
    dlg.ParseList(dir.path());
    EXPECT_TRUE(dlg.ListEntries().empty());
    EXPECT_EQ(test::ReadFile(dir / kListFile), "");
    dlg.ParseList("");
    EXPECT_TRUE(dlg.ListEntries().empty());
}

}  // namespace
}  // namespace orvex
