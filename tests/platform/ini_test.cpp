/*
 * Tests the INI reader and writer, first on text alone through IniFindInText and IniWriteInText,
 * then through files with IniRead, IniWrite and the section helpers. On reading, sections and keys
 * match without regard to case, the first duplicate wins, and a BOM, comments, blanks and matched
 * quotes are stripped. On writing, the file's own line ending is kept, a new file uses CRLF, and
 * other bytes stay as they were.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct ReadCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    // An empty string means present with an empty value, which is not the same as absent.
    const char* expected;  // nullptr: absent
};

const ReadCase kReadCases[] = {
    {"plain", "[a]\r\nk=v\r\n", "a", "k", "v"},
    {"lf_only", "[a]\nk=v\n", "a", "k", "v"},
    {"no_final_newline", "[a]\nk=v", "a", "k", "v"},
    {"case_insensitive_section_and_key", "[Config]\r\nDomainURL=x\r\n", "config", "domainurl", "x"},
    {"blanks_trimmed", "[a]\n  k  =   v w  \n", "a", "k", "v w"},
    {"quotes_removed", "[a]\nk=\" v \"\n", "a", "k", " v "},
    {"unmatched_quote_kept", "[a]\nk=\"v\n", "a", "k", "\"v"},
    {"empty_value_present", "[a]\nk=\n", "a", "k", ""},
    {"missing_key", "[a]\nk=v\n", "a", "x", nullptr},
    {"missing_section", "[a]\nk=v\n", "b", "k", nullptr},
    {"key_in_other_section", "[a]\nx=1\n[b]\nk=v\n", "a", "k", nullptr},
    {"first_duplicate_section_wins", "[a]\nk=1\n[b]\n[a]\nk=2\n", "a", "k", "1"},
    {"first_duplicate_key_wins", "[a]\nk=1\nk=2\n", "a", "k", "1"},
    {"bom_skipped", "\xEF\xBB\xBF[a]\r\nk=v\r\n", "a", "k", "v"},
    {"comment_ignored", "[a]\n;k=no\nk=yes\n", "a", "k", "yes"},
    {"equals_in_value", "[a]\nurl=http://h/?a=b\n", "a", "url", "http://h/?a=b"},
    {"gbk_decoded", "[a]\nk=\xC4\xE3\xBA\xC3\n", "a", "k", "\xE4\xBD\xA0\xE5\xA5\xBD"},
    {"utf8_kept", "[a]\nk=\xE4\xBD\xA0\n", "a", "k", "\xE4\xBD\xA0"},
};

TEST(IniRead, Table) {
    for (const ReadCase& c : kReadCases) {
        auto got = IniFindInText(c.text, c.section, c.key);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, c.expected) << c.name;
        }
    }
}

TEST(IniRead, DefaultAndBufferCut) {
    TempDir dir;
    std::string path = dir / "a.ini";
    // With no file, the given default comes back.
    EXPECT_EQ(IniRead(path, "a", "k", "def"), "def");  // no file
    ASSERT_TRUE(WriteFile(path,
                          "[a]\nk=\xE4\xBD\xA0\xE5\xA5\xBD"
                          "abc\n"));
    // A limit of 3 keeps two whole characters (six bytes), so the cut counts characters, not
    // bytes, and never splits one.
    EXPECT_EQ(IniRead(path, "a", "k", "", 3), "\xE4\xBD\xA0\xE5\xA5\xBD");  // two characters fit
    EXPECT_EQ(IniRead(path, "a", "none", "0"), "0");
}

struct WriteCase {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

const WriteCase kWriteCases[] = {
    {"new_file", "", "S", "K", "v", "[S]\r\nK=v\r\n"},
    {"in_place", "[S]\r\nK=old\r\nL=1\r\n", "s", "k", "new", "[S]\r\nk=new\r\nL=1\r\n"},
    {"add_key_end_of_section", "[S]\r\nA=1\r\n\r\n[T]\r\nB=2\r\n", "S", "C", "3",
     "[S]\r\nA=1\r\nC=3\r\n\r\n[T]\r\nB=2\r\n"},
    {"add_section_at_end", "[S]\nA=1\n", "T", "B", "2", "[S]\nA=1\n[T]\nB=2\n"},
    {"lf_file_keeps_lf", "[S]\nA=1\n", "S", "B", "2", "[S]\nA=1\nB=2\n"},
    {"no_final_newline_in_section", "[S]\r\nA=1", "S", "B", "2", "[S]\r\nA=1\r\nB=2\r\n"},
    {"no_final_newline_new_section", "[S]\r\nA=1", "T", "B", "2", "[S]\r\nA=1\r\n[T]\r\nB=2\r\n"},
    {"duplicate_section_first_updated", "[S]\nA=1\n[S]\nA=2\n", "S", "A", "9", "[S]\nA=9\n[S]\nA=2\n"},
    {"empty_section_gets_key", "[S]\r\n[T]\r\n", "S", "A", "1", "[S]\r\nA=1\r\n[T]\r\n"},
    // fuzz: a last line ending in a lone CR took the new key onto that same line.
    {"last_line_ends_in_a_lone_cr", "[S]\nA=1\r", "S", "B", "2", "[S]\nA=1\r\nB=2\n"},
};

TEST(IniWrite, GoldenBytes) {
    for (const WriteCase& c : kWriteCases) {
        EXPECT_EQ(IniWriteInText(c.before, c.section, c.key, c.value), c.after) << c.name;
    }
}

TEST(IniWrite, RoundTripThroughFile) {
    TempDir dir;
    std::string path = dir / "status.ini";
    ASSERT_TRUE(IniWrite(path, "Install", "Time", "00:00:05"));
    ASSERT_TRUE(IniWrite(path, "Install", "Status", "1"));
    ASSERT_TRUE(IniWrite(path, "Error", "ErrorType", "22"));
    // Matching ignores case, so this replaces Time in place and takes the new spelling "time".
    ASSERT_TRUE(IniWrite(path, "install", "time", "00:00:06"));
    EXPECT_EQ(ReadFile(path), "[Install]\r\ntime=00:00:06\r\nStatus=1\r\n[Error]\r\nErrorType=22\r\n");
    EXPECT_EQ(IniRead(path, "INSTALL", "TIME", ""), "00:00:06");
    EXPECT_EQ(IniRead(path, "Error", "ErrorType", ""), "22");
}

TEST(IniWrite, UnwritableFileFails) {
    TempDir dir;
    // A missing parent folder fails; the writer does not make it.
    EXPECT_FALSE(IniWrite(dir / "missing-folder/x.ini", "a", "b", "c"));
}

TEST(IniSection, ExistsAndEnsure) {
    TempDir dir;
    std::string path = dir / "k.ini";
    EXPECT_FALSE(IniSectionExists(path, "SOFTWARE\\Brevant"));
    ASSERT_TRUE(IniEnsureSection(path, "SOFTWARE\\Brevant"));
    // A second ensure in another case adds nothing, so the file holds one CRLF header, backslash
    // and all.
    ASSERT_TRUE(IniEnsureSection(path, "software\\brevant"));
    EXPECT_TRUE(IniSectionExists(path, "Software\\Brevant"));
    EXPECT_EQ(ReadFile(path), "[SOFTWARE\\Brevant]\r\n");
}

}  // namespace
}  // namespace orvex
