// Every desktop entry the product writes passes the desktop's own validator: the game's launchers and
// web links made by the finishing step, whatever characters the configuration and the install
// folder hold, and the installer's own entry that the package installs.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"
#include "workflow/config.h"
#include "workflow/finishing.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// desktop-file-validate's verdict and messages for one file.
bool Validate(const std::string& file, std::string* messages) {
    const std::string command = "desktop-file-validate '" + file + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *messages = "cannot run desktop-file-validate";
        return false;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        *messages += buf;
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && messages->empty();
}

bool HaveValidator() {
    return std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0;
}

TEST(DesktopEntries, GameShortcutsPassTheValidator) {
    if (!HaveValidator()) {
        ORVEX_SKIP_WITHOUT("desktop-file-validate is not installed (scripts/install-deps.sh installs it)");
    }
    struct Case {
        const char* installDir;
        const char* playName;
    };
    const Case cases[] = {
        {"Games/Brevant/Aldmoor/", "奥德摩尔：远征"},
        // Quotes, a dollar, a backquote, a backslash, a percent and blanks in the folder; a name with
        // a leading blank, a semicolon and a line break.
        {"My Games/a\"b$c`d\\e%f/", " Aldmoor; \"Edition\"\nExec=evil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installDir);
        TempDir dir;
        InstallerConfig config;
        config.m_isNormal = true;
        config.m_playLnkName = c.playName;
        config.m_autoUpdateLnkName = "奥德摩尔登录器";
        config.m_xLnkName = "X 100%";
        config.m_xLnkUrl = "https://x.aldmoor.example/a?b=1&c=%20";
        config.m_sLnkName = "奥德摩尔网页版";
        config.m_sLnkUrl = "https://web.aldmoor.example/";
        const std::string desktop = dir / "Desktop";
        ASSERT_TRUE(CreateShortcuts(config, dir / c.installDir, desktop));
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(desktop)) {
            entries.push_back(entry.path().string());
        }
        EXPECT_EQ(entries.size(), 4u);
        for (const std::string& entry : entries) {
            std::string messages;
            EXPECT_TRUE(Validate(entry, &messages)) << entry << "\n" << messages << test::ReadFile(entry);
        }
    }
}

TEST(DesktopEntries, InstallerEntryPassesTheValidator) {
    if (!HaveValidator()) {
        ORVEX_SKIP_WITHOUT("desktop-file-validate is not installed (scripts/install-deps.sh installs it)");
    }
    const std::string entry = test::SourceDir() + "/packaging/example.aldmoor.Orvex.desktop";
    ASSERT_TRUE(fs::exists(entry)) << entry;
    std::string messages;
    EXPECT_TRUE(Validate(entry, &messages)) << messages;
}

}  // namespace
}  // namespace orvex
