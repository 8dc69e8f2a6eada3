// The engine's log lines on standard error, where a program that uses the library sees them: each
// is one line, its time prefix and message ending in exactly one line break, so lines of any
// message never run together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "down/engine.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using test::TempDir;

// Standard error goes to a file for the life of the object.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path)
        : saved_(::dup(STDERR_FILENO)), file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
        ok_ = saved_ >= 0 && file_ >= 0 && ::dup2(file_, STDERR_FILENO) >= 0;
    }
    ~StderrToFile() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        if (file_ >= 0) {
            ::close(file_);
        }
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    bool ok() const { return ok_; }

private:
    int saved_;
    int file_;
    bool ok_ = false;
};

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line break>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(EngineLogStderrTest, EachLineEndsWithExactlyOneLineBreak) {
    const std::string longMessage(1500, 'm');
    struct Case {
        std::string message;
        std::string shown;  // the line's text after its time prefix, without its line break
    } cases[] = {
        {"NN_nn in --> id: 10", "NN_nn in --> id: 10"},
        {"NN_nn out <-- id: 10, exit: 1", "NN_nn out <-- id: 10, exit: 1"},
        {"Jmp\n", "Jmp"},  // a message that brings its own break keeps that one
        {"", ""},
        {longMessage, longMessage.substr(0, 1023)},  // cut to 1023 characters, still a whole line
        {"after the cut", "after the cut"},
    };
    TempDir dir;
    {
        StderrToFile redirect(dir / "stderr");
        ASSERT_TRUE(redirect.ok());
        for (const Case& c : cases) {
            EngineLog("%s", c.message.c_str());
        }
    }
    const std::string text = test::ReadFile(dir / "stderr");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), std::size(cases)) << text;
    const std::regex prefix(R"(\d\d-\d\d \d\d:\d\d:\d\d\t\t)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        ASSERT_GE(line.size(), 16u) << line;
        EXPECT_TRUE(std::regex_match(line.substr(0, 16), prefix)) << line;
        EXPECT_EQ(line.substr(16), cases[i].shown) << i;
    }
}

}  // namespace
}  // namespace orvex
