// One game tree packed by 7zz with every method and layout it writes; each archive must extract to a
// tree equal to the source, in the C locale (the one orvex-headless runs in), and damaged or cut
// archives must never extract as a success.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/workflow/extract_fixtures.h"
#include "workflow/extract_archive.h"
#include "workflow/seven_zip_callbacks.h"

namespace orvex {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The process locale for one test; the tests' main chooses a UTF-8 one, which would hide a name
// converted through the locale.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* name) : m_previous(std::setlocale(LC_ALL, nullptr)) {
        std::setlocale(LC_ALL, name);
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, m_previous.c_str()); }

private:
    std::string m_previous;
};

struct Entry {
    char type;  // 'f' file, 'd' folder
    mode_t mode;
    std::string bytes;
    timespec mtime;
    bool operator==(const Entry& o) const {
        return type == o.type && bytes == o.bytes &&
               (type == 'd' ||
                (mode == o.mode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec));
    }
};
using Tree = std::map<std::string, Entry>;

void Walk(const std::string& root, const std::string& relative, Tree& tree) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir((root + relative).c_str()), closedir);
    if (!dir)
        return;
    while (dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string rel = relative + name;
        struct stat st {};
        lstat((root + rel).c_str(), &st);
        Entry entry{S_ISDIR(st.st_mode)   ? 'd'
                    : S_ISREG(st.st_mode) ? 'f'
                                          : '?',
                    st.st_mode & 07777, "", st.st_mtim};
        if (entry.type == 'f')
            entry.bytes = ReadFile(root + rel);
        tree[rel] = entry;
        if (entry.type == 'd')
            Walk(root, rel + "/", tree);
    }
}

Tree TreeOf(const std::string& root) {
    Tree tree;
    Walk(root, "", tree);
    return tree;
}

std::string Describe(const Tree& tree) {
    std::ostringstream out;
    for (const auto& [path, e] : tree)
        out << path << " " << e.type << " " << std::oct << e.mode << std::dec << " " << e.bytes.size() << " "
            << e.mtime.tv_sec << "." << e.mtime.tv_nsec << "\n";
    return out.str();
}

// A game-like tree: an executable-like binary and a compressible text of a few MB, an empty file, an
// empty folder, a read-only file and a file with a CJK name.
void MakeGameTree(const std::string& src) {
    std::mt19937 gen(2024);
    std::string binary(3 << 20, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        // Calls and branches among noise, so that the x86 and ARM64 filters find work.
        const unsigned r = gen();
        binary[i] = (i % 64 == 0)    ? '\xE8'
                    : (i % 64 == 32) ? '\x94'
                                     : static_cast<char>(r % 7 == 0 ? r >> 8 : 0);
    }
    std::string text;
    const char* words[] = {"moor", "aldmoor", "quest", "sword", "castle", "river", "night", "dragon"};
    while (text.size() < (2u << 20)) {
        text += words[gen() % 8];
        text += (gen() % 12 == 0) ? "\n" : " ";
    }
    MakeDirectories(src + "bin");
    MakeDirectories(src + "data/maps");
    MakeDirectories(src + "logs");  // stays empty
    MakeDirectories(src + "数据");
    const struct {
        const char* path;
        std::string bytes;
        mode_t mode;
    } files[] = {
        {"bin/play.exe", binary, 0755},        {"data/lore.txt", text, 0644},
        {"data/maps/empty.map", "", 0644},     {"data/readonly.cfg", "locked=1\n", 0444},
        {"数据/中文.txt", "中文内容\n", 0644},
    };
    time_t when = 1700000000;
    for (const auto& f : files) {
        const std::string path = src + f.path;
        WriteFile(path, f.bytes);
        chmod(path.c_str(), f.mode);
        const timespec times[2] = {{when, 0}, {when, 500000000}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        when += 3601;
    }
}

struct Method {
    const char* name;
    std::vector<std::string> switches;
    const char* listed;  // what 7zz l -slt must show, so the archive really uses the method
};

const std::vector<Method>& Methods() {
    static const std::vector<Method> methods = {
        {"lzma2", {"-m0=LZMA2", "-mx=5"}, "Method = LZMA2"},
        {"lzma", {"-m0=LZMA"}, "Method = LZMA:"},
        {"ppmd", {"-m0=PPMd"}, "Method = PPMD"},
        {"bzip2", {"-m0=BZip2"}, "Method = BZip2"},
        {"deflate", {"-m0=Deflate"}, "Method = Deflate"},
        {"copy", {"-m0=Copy"}, "Method = Copy"},
        {"bcj2", {"-mf=BCJ2"}, "BCJ2"},
        {"arm64", {"-mf=ARM64"}, "Method = ARM64"},
        {"non-solid", {"-ms=off"}, "Solid = -"},
        {"plain-header", {"-mhc=off", "-mhe=off"}, "Method = LZMA2"},
        {"mx9", {"-mx=9"}, "Method = LZMA2"},
        {"multithreaded", {"-m0=LZMA2:d=1m:c=1m", "-mmt=2"}, "Method = LZMA2"},
    };
    return methods;
}

// The source tree and every archive, made once per build tree: CTest runs each case in a process of its
// own, and packing them all again for each would cost more than the cases themselves.
class ExtractCorpus : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = test::BinaryDir() + "/extract-corpus-1/";
        // Cases that CTest runs at once wait for the first to make it rather than make it again.
        ExtractFd lock(
            ::open((test::BinaryDir() + "/extract-corpus.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(lock.valid());
        ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        if (FileExists(s_dir + "complete"))
            return;
        test::RemoveTreeForTest(s_dir);
        MakeGameTree(s_dir + "src/");
        for (const Method& m : Methods()) {
            const std::string archive = s_dir + m.name + ".7z";
            ASSERT_TRUE(test::Make7z(s_dir + "src", archive, m.switches)) << m.name;
        }
        ASSERT_TRUE(WriteFile(s_dir + "complete", ""));
    }
    static std::string Archive(const char* name) { return s_dir + name + ".7z"; }
    static std::string Source() { return s_dir + "src/"; }

    static int Extract(const std::string& out, const std::string& archive, std::string* console = nullptr) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = ExtractArchive(out.c_str(), archive.c_str(), nullptr);
        const std::string o = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (console != nullptr)
            *console = o;
        return rc;
    }

    static std::string s_dir;
};
std::string ExtractCorpus::s_dir;

TEST_F(ExtractCorpus, EveryMethodExtractsTheSourceTreeInTheCLocale) {
    ScopedLocale c("C");
    const Tree source = TreeOf(Source());
    ASSERT_EQ(source.size(), 10u) << Describe(source);
    for (const Method& m : Methods()) {
        TempDir out;
        test::RunProgram({"sh", "-c", "7zz l -slt '" + Archive(m.name) + "' > listing.txt"}, out.path());
        EXPECT_NE(ReadFile(out / "listing.txt").find(m.listed), std::string::npos) << m.name;
        std::string console;
        ASSERT_EQ(Extract(out / "game/", Archive(m.name), &console), kExtractOk) << m.name << "\n" << console;
        const Tree extracted = TreeOf(out / "game/");
        EXPECT_TRUE(extracted == source) << m.name << "\nextracted:\n"
                                         << Describe(extracted) << "source:\n"
                                         << Describe(source);
        EXPECT_NE(console.find("Extracting  数据/中文.txt\n"), std::string::npos) << m.name;
        EXPECT_EQ(console.find("[Content]"), std::string::npos) << m.name;
    }
}

// A damaged archive is never an extraction that succeeded: a flipped byte in a packed stream is a data
// or CRC error, a cut archive cannot be opened or ends early.
TEST_F(ExtractCorpus, DamagedOrCutArchivesFail) {
    struct Case {
        const char* name;
        const char* method;
        std::function<void(std::string&)> damage;
    };
    auto flip = [](double where) {
        return [where](std::string& bytes) {
            bytes[32 + static_cast<std::size_t>((bytes.size() - 200) * where)] ^= 0x20;
        };
    };
    auto cut = [](std::function<std::size_t(std::size_t)> keep) {
        return [keep](std::string& bytes) { bytes.resize(keep(bytes.size())); };
    };
    const Case cases[] = {
        {"byte flipped early in the LZMA2 stream", "lzma2", flip(0.01)},
        {"byte flipped late in the LZMA2 stream", "lzma2", flip(0.9)},
        {"byte flipped in the PPMd stream", "ppmd", flip(0.5)},
        {"byte flipped in the stored data", "copy", flip(0.3)},
        {"byte flipped in the BCJ2 streams", "bcj2", flip(0.5)},
        {"byte flipped in the multithreaded stream", "multithreaded", flip(0.7)},
        {"byte flipped in the plain header", "plain-header",
         [](std::string& bytes) { bytes[bytes.size() - 40] ^= 0x01; }},
        {"cut to the signature header", "lzma2", cut([](std::size_t) { return 32; })},
        {"cut in half", "lzma2", cut([](std::size_t n) { return n / 2; })},
        {"last byte missing", "lzma2", cut([](std::size_t n) { return n - 1; })},
        {"non-solid cut in half", "non-solid", cut([](std::size_t n) { return n / 2; })},
        {"empty file", "copy", cut([](std::size_t) { return 0; })},
    };
    for (const Case& c : cases) {
        TempDir out;
        std::string bytes = ReadFile(Archive(c.method));
        c.damage(bytes);
        ASSERT_TRUE(WriteFile(out / "broken.7z", bytes));
        std::string console;
        EXPECT_EQ(Extract(out / "game/", out / "broken.7z", &console), kExtractFailed) << c.name << "\n"
                                                                                       << console;
    }
}

// What Pause does to a running extraction: the sink says stop, the callbacks answer the library with
// an abort, and the extraction ends early with 4.
TEST_F(ExtractCorpus, StopRequestEndsTheExtraction) {
    class StoppingSink : public ISevenZipCallback {
    public:
        int SetTotal(std::uint64_t) override { return 0; }
        int SetCompleted(const std::uint64_t* value) override {
            if (*value > 0)
                stop = true;
            return 0;
        }
        int FileDone(const std::string&) override { return 0; }
        bool StopRequested() override { return stop; }
        bool stop = false;
    };
    for (const char* method : {"lzma2", "non-solid", "copy"}) {
        TempDir out;
        StoppingSink sink;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = ExtractArchive((out / "game/").c_str(), Archive(method).c_str(), &sink);
        const std::string console = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, kExtractFailed) << method;
        EXPECT_NE(console.find("Extraction stopped"), std::string::npos) << method << "\n" << console;
        EXPECT_LT(TreeOf(out / "game/").size(), TreeOf(Source()).size()) << method;
    }
}

}  // namespace
}  // namespace orvex
