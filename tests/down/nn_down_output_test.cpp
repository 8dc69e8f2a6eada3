// What nn-down nn shows a user, run as a user runs it against a loopback nginx: the last progress
// line of each file after a complete download shows it whole, standard error holds whole lines
// only, and a host that gives no validator (no ETag, no Last-Modified) is named once per file,
// whether the file comes on one connection or in pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

extern char** environ;

namespace orvex::test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

int Count(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const auto& line : lines) {
        n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

struct File {
    std::string name;
    std::string bytes;
};

class NnDownOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        const TestCa& ca = GetTestCa();
        ASSERT_TRUE(ca.ok) << ca.error;
        // The servers present the certificate of the CA that the tool's library carries.
        const std::string dir = NN_DOWN_TEST_CA_DIR;
        ASSERT_TRUE(WriteFile(ca.trusted.certFile, ReadFile(dir + "server.pem")));
        ASSERT_TRUE(WriteFile(ca.trusted.keyFile, ReadFile(dir + "server.key")));
        // Server 1 sends neither validator: the ETag is off and the date header is removed.
        nginx = std::make_unique<Nginx>(std::vector<NginxServer>{
            NginxServer::Https(served.path()),
            NginxServer::Https(served.path()).WithExtra("etag off; add_header Last-Modified \"\";")});
        ASSERT_TRUE(nginx->ok()) << nginx->error();
        for (const File& f : files) {
            ASSERT_TRUE(WriteFile(served / f.name, f.bytes));
        }
    }

    TempDir served;
    std::unique_ptr<Nginx> nginx;
    // With the piece threshold below, the first comes on one connection and the second in pieces.
    const std::vector<File> files = {{"small.bin", RandomBytes(200000, 81)},
                                     {"large.bin", RandomBytes(3000000, 82)}};
};

TEST_F(NnDownOutputTest, LastLinesShowEachFileWholeAndAMissingValidatorIsNamedOnce) {
    struct Case {
        std::size_t server;
        int notices;  // per file
    } cases[] = {{0, 0}, {1, 1}};
    const std::regex timePrefix(R"(\d\d-\d\d \d\d:\d\d:\d\d\t\t)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server == 0 ? "with validators" : "without validators");
        TempDir into;
        std::string command = "ORVEX_PIECES_THRESHOLD=1048576 ORVEX_PIECES_SIZE=262144 " +
                              std::string(NN_DOWN_TEST_TOOL) + " nn -o '" + into.path() + "'";
        for (const File& f : files) {
            command += " '" + nginx->Url(c.server, f.name) + "'";
        }
        command += " >'" + (into / "out") + "' 2>'" + (into / "err") + "'";
        ASSERT_EQ(RunShell(command), 0) << ReadFile(into / "err");
        const std::vector<std::string> out = Lines(ReadFile(into / "out"));
        const std::vector<std::string> err = Lines(ReadFile(into / "err"));
        ASSERT_FALSE(out.empty());

        for (const File& f : files) {
            EXPECT_TRUE(ReadFile(into / f.name) == f.bytes) << f.name;
            std::string last;
            for (const auto& line : out) {
                if (line.starts_with(f.name + ": ")) {
                    last = line;
                }
            }
            const std::string whole = std::to_string(f.bytes.size());
            EXPECT_TRUE(last.starts_with(f.name + ": 100% " + whole + "/" + whole + " bytes ")) << last;
            EXPECT_EQ(
                Count(err, f.name + ".bv!, the host gives no validator (ETag or Last-Modified): a change of "
                                    "the file during the transfer cannot be detected"),
                c.notices)
                << f.name;
        }
        EXPECT_NE(out.back().find(": 100% "), std::string::npos) << out.back();

        // The engine's own lines each stand alone: a time prefix only ever starts a line.
        for (const auto& line : err) {
            std::smatch m;
            const std::string rest = line.size() > 16 ? line.substr(16) : std::string();
            EXPECT_FALSE(std::regex_search(rest, m, timePrefix)) << line;
        }
        const std::regex in(R"(\d\d-\d\d \d\d:\d\d:\d\d\t\tNN_nn in --> id: 1)");
        const std::regex outLine(R"(\d\d-\d\d \d\d:\d\d:\d\d\t\tNN_nn out <-- id: 1, exit: 1)");
        int ins = 0;
        int outs = 0;
        for (const auto& line : err) {
            ins += std::regex_match(line, in) ? 1 : 0;
            outs += std::regex_match(line, outLine) ? 1 : 0;
        }
        EXPECT_EQ(ins, 1) << ReadFile(into / "err");
        EXPECT_EQ(outs, 1) << ReadFile(into / "err");
    }
}

}  // namespace
}  // namespace orvex::test
