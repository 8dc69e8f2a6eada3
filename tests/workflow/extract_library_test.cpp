// Our declarations of 7-Zip's binary interfaces against the library itself: its exported interface
// ids, and a listing through IInArchive compared with what 7zz says of the same archive.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <random>
#include <sstream>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/workflow/extract_fixtures.h"
#include "workflow/extract_archive.h"
#include "workflow/seven_zip_callbacks.h"
#include "workflow/seven_zip_library.h"

namespace orvex {
namespace {

using test::TempDir;

// Returns the library that SevenZipLibrary::Get hands out and reports Get's explanation as a test
// failure when it cannot be loaded.
const SevenZipLibrary& Library() {
    std::string why;
    const SevenZipLibrary* library = SevenZipLibrary::Get(&why);
    if (library == nullptr)
        ADD_FAILURE() << why;
    return *library;
}

TEST(SevenZipLibrary, InterfaceIdsAreTheLibrarysOwn) {
    // Opens the same library the extraction loads by default. RTLD_NOW resolves every symbol at
    // once, and RTLD_LOCAL keeps the library's symbols out of the global namespace.
    void* handle = dlopen(DefaultSevenZipLibraryPath(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // Each row pairs an interface id symbol that the library exports with the constant our
    // declarations use for it, so a wrong byte in any of our GUIDs shows up here under its symbol
    // name.
    const std::pair<const char*, sz::GUID> cases[] = {
        {"IID_IUnknown", sz::kIidIUnknown},
        {"IID_IProgress", IProgress::kIid},
        {"IID_ISequentialInStream", ISequentialInStream::kIid},
        {"IID_ISequentialOutStream", ISequentialOutStream::kIid},
        {"IID_IInStream", IInStream::kIid},
        {"IID_IStreamGetSize", IStreamGetSize::kIid},
        {"IID_ICryptoGetTextPassword", ICryptoGetTextPassword::kIid},
        {"IID_ISetProperties", ISetProperties::kIid},
        {"IID_IArchiveOpenCallback", IArchiveOpenCallback::kIid},
        {"IID_IArchiveExtractCallback", IArchiveExtractCallback::kIid},
        {"IID_IInArchive", IInArchive::kIid},
    };
    for (const auto& [name, ours] : cases) {
        // The exported symbol is a GUID object, not a function, so the address dlsym returns is
        // read as data below.
        const void* theirs = dlsym(handle, name);
        ASSERT_NE(theirs, nullptr) << name;
        EXPECT_TRUE(*static_cast<const sz::GUID*>(theirs) == ours) << name;
    }
    dlclose(handle);
}

// Points the loader at a path that does not exist. ExtractArchive must then fail with
// kExtractNoFormat, name both the path and the package to install on stderr, and write no file.
TEST(SevenZipLibrary, MissingLibraryIsNamedAndGivesSix) {
    TempDir dir;
    ASSERT_TRUE(MakeDirectories(dir / "src"));
    ASSERT_TRUE(test::WriteFile(dir / "src/a.txt", "a"));
    ASSERT_TRUE(test::Make7z(dir / "src", dir / "a.7z"));
    const std::string missing = dir / "no/7z.so";
    // The override lasts as long as path is alive; the later Load call passes its own path
    // explicitly.
    ScopedSevenZipLibraryPath path(missing);
    // Stderr is captured so that the diagnostic can be searched for the missing path.
    testing::internal::CaptureStderr();
    const int rc = ExtractArchive((dir / "out/").c_str(), (dir / "a.7z").c_str(), nullptr);
    const std::string debug = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, kExtractNoFormat);
    EXPECT_NE(debug.find("cannot load 7-Zip's library " + missing), std::string::npos) << debug;
    EXPECT_NE(debug.find("p7zip-full"), std::string::npos) << debug;
    EXPECT_FALSE(FileExists(dir / "out/a.txt"));

    // A library without the entry points is refused as well.
    std::string why;
    // libc loads as a shared object, so the refusal must come from the missing CreateObject symbol
    // rather than from dlopen.
    EXPECT_EQ(SevenZipLibrary::Load("libc.so.6", &why), nullptr);
    EXPECT_NE(why.find("lacks the entry point CreateObject"), std::string::npos) << why;
}

TEST(Utf8OfWide, ConvertsCodePointsWhateverTheLocale) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    // The two-unit surrogate pair must come out as the same four bytes as the single code point
    // 0x1F600. A lone high surrogate and 0x110000, which lies past the last code point, must each
    // turn into the same three-byte replacement sequence.
    const Case cases[] = {
        {L"plain/ascii.txt", "plain/ascii.txt"},
        {L"\u6570\u636e/\u4e2d\u6587.txt", "数据/中文.txt"},
        {L"caf\u00e9", "café"},
        {std::wstring{wchar_t(0x1F600)}, "\xF0\x9F\x98\x80"},
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},  // a pair left unjoined
        {std::wstring{wchar_t(0xD83D), L'x'}, "\xEF\xBF\xBDx"},                // a lone surrogate
        {std::wstring{wchar_t(0x110000)}, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // The expected UTF-8 is streamed so that a failure names its case.
        EXPECT_EQ(Utf8OfWide(c.wide), c.utf8) << c.utf8;
    }
    EXPECT_EQ(WideOfUtf8("数据/中文.txt"), L"\u6570\u636e/\u4e2d\u6587.txt");
    // The string is split into two literals because a hex escape is greedy: written as one
    // literal, \xFF would swallow the following b. The stray 0xFF and the truncated two bytes of a
    // three-byte sequence must each become U+FFFD, one per byte.
    EXPECT_EQ(WideOfUtf8("a\xFF"
                         "b\xE4\xB8"),
              std::wstring(L"a\uFFFDb\uFFFD\uFFFD"));
}

// What 7zz l -slt prints for one item, limited to the fields compared.
using Listing = std::map<std::string, std::map<std::string, std::string>>;

// Runs 7zz with TZ=UTC so that Modified is printed in UTC, as TimeText prints it. The output is
// written to a file in folder and then parsed.
Listing ListWith7zz(const std::string& archive, const std::string& folder) {
    const std::string out = folder + "listing.txt";
    // The command goes through sh so that the redirection into the listing file works.
    test::RunProgram({"sh", "-c", "TZ=UTC 7zz l -slt '" + archive + "' > '" + out + "'"}, folder);
    std::istringstream lines(test::ReadFile(out));
    Listing listing;
    // Lines before the first dashed separator describe the archive as a whole, not its items, so
    // they are skipped.
    bool items = false;
    std::string path;
    for (std::string line; std::getline(lines, line);) {
        if (line == "----------") {
            items = true;
            continue;
        }
        const std::size_t eq = line.find(" = ");
        if (!items || eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 3);
        // A Path line starts an item, and the fields after it attach to that path. Only the four
        // compared keys are kept.
        if (key == "Path")
            path = value;
        else if (key == "Size" || key == "CRC" || key == "Attributes" || key == "Modified")
            listing[path][key] = value;
    }
    return listing;
}

// Each set bit among the low 15 adds the letter at that index of kLetters, in bit order. When
// kAttribUnixExtension is set, the text continues with a space, a type character and nine
// permission characters taken from the mode in the high 16 bits.
std::string AttributesText(std::uint32_t attrib) {
    static const char kLetters[] = "RHS8DAdNTsLCOIE";
    std::string text;
    for (int bit = 0; bit < 15; ++bit) {
        if (attrib & (1u << bit))
            text += kLetters[bit];
    }
    if (attrib & sz::kAttribUnixExtension) {
        const mode_t mode = attrib >> 16;
        text += ' ';
        // Only directories and symbolic links get their own character; every other file type shows
        // '-'.
        text += S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : '-';
        const char* rwx = "rwxrwxrwx";
        for (int i = 0; i < 9; ++i)
            text += (mode & (0400 >> i)) ? rwx[i] : '-';
    }
    return text;
}

// Formats the time in UTC with seven fraction digits, which are tv_nsec in units of 100 ns:
// {1600000000, 123456700} gives "2020-09-13 12:26:40.1234567".
std::string TimeText(const timespec& t) {
    std::tm tm{};
    gmtime_r(&t.tv_sec, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%07ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.tv_nsec / 100);
    return text;
}

// The same fields through our declarations: IInArchive::Open over our input stream, GetProperty.
Listing ListThroughOurDeclarations(const std::string& archivePath) {
    const SevenZipLibrary& library = Library();
    // FindFormat yields the class id of the library's 7z handler, and without it nothing can be
    // listed.
    const std::optional<sz::GUID> format = library.FindFormat("7z");
    if (!format) {
        ADD_FAILURE() << "no 7z format";
        return {};
    }
    CInFileStream input;
    CKv7zOpenCallBack openCallback(nullptr);
    ComPtr<IInArchive> archive(library.CreateArchive(*format));
    if (!archive || !input.Open(archivePath.c_str())) {
        ADD_FAILURE() << "cannot open " << archivePath;
        return {};
    }
    // Open receives a pointer to 0.
    const std::uint64_t atStart = 0;
    EXPECT_EQ(archive->Open(&input, &atStart, &openCallback), sz::S_OK);
    std::uint32_t count = 0;
    EXPECT_EQ(archive->GetNumberOfItems(&count), sz::S_OK);
    Listing listing;
    // For each item, reads the four compared fields through GetProperty and turns each into 7zz's
    // text form. Items are keyed by their path converted to UTF-8.
    for (std::uint32_t i = 0; i < count; ++i) {
        PropValue value(library);
        auto get = [&](sz::PROPID id) {
            // Each read starts from a cleared value, so no property's result carries over into the
            // next.
            value.Clear();
            EXPECT_EQ(archive->GetProperty(i, id, value.get()), sz::S_OK);
            return *value;
        };
        // A copy of a value is good until the next get clears it.
        const sz::PROPVARIANT path = get(sz::kpidPath);
        EXPECT_EQ(path.vt, sz::VT_BSTR);
        // The path must be converted now: bstrVal points into value, and the next get clears it.
        const std::string name = Utf8OfWide(path.bstrVal);
        std::map<std::string, std::string>& item = listing[name];
        const sz::PROPVARIANT size = get(sz::kpidSize);
        // An item without a 64-bit size, such as a folder, gets "0".
        item["Size"] = size.vt == sz::VT_UI8 ? std::to_string(size.uhVal) : "0";
        const sz::PROPVARIANT crc = get(sz::kpidCRC);
        // The text stays empty when the item has no 32-bit CRC.
        char text[16] = "";
        if (crc.vt == sz::VT_UI4)
            std::snprintf(text, sizeof text, "%08X", crc.ulVal);
        item["CRC"] = text;
        const sz::PROPVARIANT attrib = get(sz::kpidAttrib);
        EXPECT_EQ(attrib.vt, sz::VT_UI4);
        item["Attributes"] = AttributesText(attrib.ulVal);
        const sz::PROPVARIANT mtime = get(sz::kpidMTime);
        EXPECT_EQ(mtime.vt, sz::VT_FILETIME);
        item["Modified"] = TimeText(TimespecOfFiletime(mtime));
        // ReadArchiveItem, which the extraction uses, agrees with the raw properties.
        ArchiveItem read;
        EXPECT_TRUE(ReadArchiveItem(library, archive.get(), i, &read));
        EXPECT_EQ(read.path.value_or(""), name);
        // ArchiveItem's attributes hold the permission bits of the mode kept in the upper half of
        // the attribute word, without the file-type bits; hence the shift by 16 and the mask
        // 07777.
        EXPECT_EQ(read.attributes.value_or(0), (attrib.ulVal >> 16) & 07777);
    }
    archive->Close();
    return listing;
}

// Builds a tree with a large random file, a repetitive file, a non-ASCII name, an empty file and
// an empty folder, with distinct permissions and a sub-second modification time. Both listings
// must then agree field for field.
TEST(SevenZipLibrary, ListingThroughOurDeclarationsMatches7zz) {
    TempDir dir;
    // A fixed seed makes the random content the same on every run.
    std::mt19937 gen(11);
    std::string random(300000, '\0');
    for (char& c : random)
        c = static_cast<char>(gen());
    ASSERT_TRUE(MakeDirectories(dir / "src/data/empty"));
    ASSERT_TRUE(test::WriteFile(dir / "src/play.bin", random));
    ASSERT_TRUE(test::WriteFile(dir / "src/data/readme.txt", std::string(50000, 'r')));
    ASSERT_TRUE(test::WriteFile(dir / "src/data/中文.txt", "中文"));
    ASSERT_TRUE(test::WriteFile(dir / "src/data/zero", ""));
    // The two files get different permissions so that their attribute text differs.
    chmod((dir / "src/data/readme.txt").c_str(), 0444);
    chmod((dir / "src/play.bin").c_str(), 0755);
    // Access and modification time are set to the same sub-second instant, and -mtm=on stores the
    // modification time in the archive.
    const timespec times[2] = {{1600000000, 123456700}, {1600000000, 123456700}};
    utimensat(AT_FDCWD, (dir / "src/play.bin").c_str(), times, 0);
    ASSERT_TRUE(test::Make7z(dir / "src", dir / "a.7z", {"-mtm=on"}));

    const Listing expected = ListWith7zz(dir / "a.7z", dir.path());
    // There should be six paths: play.bin, data, data/empty and the three files under data. A
    // different count means the parsing went wrong.
    ASSERT_EQ(expected.size(), 6u);
    const Listing ours = ListThroughOurDeclarations(dir / "a.7z");
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(ours.at("play.bin").at("Modified"), "2020-09-13 12:26:40.1234567");
}

}  // namespace
}  // namespace orvex
