/*
 * Tests the finishing helpers end to end on a temporary directory. CreateShortcuts is checked for
 * the entries it writes from an InstallerConfig: their exact escaped text, which entries appear
 * for which fields, and their file names as cut down by ShortcutFileStem. The tests also cover
 * DesktopFolder's reading of user-dirs.dirs, RemoveTree on read-only content and links,
 * LaunchUpdater's working folder and inherited descriptors, and WriteInstallPathValue against the
 * keystore. ScopedEnv points HOME and XDG_CONFIG_HOME into the temporary directory for the length
 * of one test.
 */
#include "workflow/finishing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/keystore.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Sets an environment variable and, on destruction, restores the earlier value or unsets the
// variable if it had none.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every caller here passes a
    // string literal.
    const char* m_name;
    std::optional<std::string> m_old;
};

// Checks only the owner's execute bit.
bool IsExecutable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// Fills every shortcut field so all four entries are made; the other tests change one field at a
// time from this.
InstallerConfig FullConfig() {
    InstallerConfig c;
    c.m_isNormal = true;
    c.m_playLnkName = "奥德摩尔";
    c.m_autoUpdateLnkName = "登录器";
    c.m_xLnkName = "X";
    c.m_xLnkUrl = "http://x.example/";
    c.m_sLnkName = "网页版";
    c.m_sLnkUrl = "http://s.example/a?b=1&c=%20";
    return c;
}

TEST(CreateShortcuts, LauncherAndLinkEntriesHoldExactText) {
    TempDir dir;
    // Every character that a shell or the entry format would read specially.
    const std::string install = dir / "Game's \"x\" $HOME `a` 100% \\dir/";
    MakeDirectories(install);
    const std::string desktop = dir / "Desktop";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(CreateShortcuts(FullConfig(), install, desktop));
    // One success line per entry, in the order play, autoupdate, x, s.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "创建 play lnk成功\n创建 autoupdate lnk成功\n创建 x.ico lnk成功\n创建 s.ico lnk成功\n");

    const std::string base = dir.path();
    // In Path= and Icon= only the backslash is doubled.
    const std::string folder = base + "Game's \"x\" $HOME `a` 100% \\\\dir";  // backslash escaped once
    // In Exec, quote, $ and backtick each get two backslashes before them, a backslash becomes
    // four, and % is doubled, inside one pair of quotes.
    EXPECT_EQ(ReadFile(desktop + "/奥德摩尔.desktop"),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=奥德摩尔\n"
              "Exec=\"" +
                  base + "Game's \\\\\"x\\\\\" \\\\$HOME \\\\`a\\\\` 100%% \\\\\\\\dir/play.exe\"\n" +
                  "Path=" + folder + "\nIcon=applications-games\nTerminal=false\n");
    EXPECT_EQ(ReadFile(desktop + "/X.desktop"),
              "[Desktop Entry]\nType=Link\nVersion=1.0\nName=X\n"
              "URL=http://x.example/\nIcon=" +
                  folder + "/x.ico\n");
    EXPECT_EQ(ReadFile(desktop + "/网页版.desktop"),
              "[Desktop Entry]\nType=Link\nVersion=1.0\nName=网页版\n"
              "URL=http://s.example/a?b=1&c=%20\nIcon=" +
                  folder + "/s.ico\n");
    // The launcher entry runs autoUpdate.exe from the install folder.
    EXPECT_NE(ReadFile(desktop + "/登录器.desktop").find("/autoUpdate.exe\"\n"), std::string::npos);
    for (const char* name : {"奥德摩尔", "登录器", "X", "网页版"})
        EXPECT_TRUE(IsExecutable(desktop + "/" + name + ".desktop")) << name;
}

TEST(CreateShortcuts, WhichEntriesAreMade) {
    struct Case {
        const char* name;
        void (*change)(InstallerConfig&);
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"all",
         [](InstallerConfig&) {},
         {"X.desktop", "奥德摩尔.desktop", "登录器.desktop", "网页版.desktop"}},
        {"not normal", [](InstallerConfig& c) { c.m_isNormal = false; }, {"奥德摩尔.desktop"}},
        {"x without url",
         [](InstallerConfig& c) { c.m_xLnkUrl.clear(); },
         {"奥德摩尔.desktop", "登录器.desktop", "网页版.desktop"}},
        {"s without name",
         [](InstallerConfig& c) { c.m_sLnkName.clear(); },
         {"X.desktop", "奥德摩尔.desktop", "登录器.desktop"}},
        {"names that try to leave or hide",
         [](InstallerConfig& c) {
             // Expected stems, in order: "_.._evil", "hidden_Exec=rm", "a_b" and "_".
             c.m_playLnkName = "../../evil";
             c.m_autoUpdateLnkName = ".hidden\nExec=rm";
             c.m_xLnkName = "a/b";
             c.m_sLnkName = "..";
         },
         {"_.desktop", "_.._evil.desktop", "a_b.desktop", "hidden_Exec=rm.desktop"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        InstallerConfig config = FullConfig();
        c.change(config);
        testing::internal::CaptureStdout();
        CreateShortcuts(config, dir / "game/", dir / "desk");
        testing::internal::GetCapturedStdout();
        std::vector<std::string> found;
        // Only these names are probed, and the check below makes sure nothing escaped into the
        // parent folder.
        for (const std::string& name :
             {std::string("X.desktop"), std::string("奥德摩尔.desktop"), std::string("登录器.desktop"),
              std::string("网页版.desktop"), std::string("_.desktop"), std::string("_.._evil.desktop"),
              std::string("a_b.desktop"), std::string("hidden_Exec=rm.desktop")})
            if (FileExists(dir / "desk/" + name))
                found.push_back(name);
        std::sort(found.begin(), found.end());
        std::vector<std::string> expected = c.files;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << c.name;
        EXPECT_FALSE(FileExists(dir / "evil.desktop")) << c.name;
    }
}

TEST(CreateShortcuts, LineBreaksInValuesCannotAddKeys) {
    TempDir dir;
    InstallerConfig config = FullConfig();
    // The line break is written as the two characters backslash and n, so the rest stays part of
    // the URL value.
    config.m_xLnkUrl = "http://x/\nExec=sh -c bad";
    testing::internal::CaptureStdout();
    CreateShortcuts(config, dir / "game/", dir.path());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile(dir / "X.desktop"),
              "[Desktop Entry]\nType=Link\nVersion=1.0\nName=X\nURL=http://x/\\nExec=sh -c bad\nIcon=" +
                  dir.path() + "game/x.ico\n");
}

TEST(ShortcutFileStem, KeepsNamesInsideTheFolder) {
    // Slashes and tabs become underscores, leading dots are dropped, and a name left empty or all
    // dots becomes "_"; dots inside the name are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"奥德摩尔", "奥德摩尔"}, {"a/b", "a_b"},   {"../x", "_x"},
        {".hidden", "hidden"},    {"...", "_"},     {"", "_"},
        {"a\tb", "a_b"},          {"a..b", "a..b"},
    };
    for (const auto& [name, stem] : cases)
        EXPECT_EQ(ShortcutFileStem(name), stem) << name;
    std::string longName(150, 'a');
    for (int i = 0; i < 30; ++i)
        longName += "奥";                                // three bytes each: 240 bytes in all
    // 150 ASCII bytes plus 16 three-byte characters is 198 bytes; a 17th character would reach
    // 201.
    EXPECT_EQ(ShortcutFileStem(longName).size(), 198u);  // cut before the character that would cross 200
}

TEST(DesktopFolder, FromUserDirsOrHome) {
    // $HOME is expanded, a trailing slash and \r are dropped, and a relative value falls back to
    // Desktop under the home folder.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/home/u/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", "/home/u/桌面"},
        {"# c\nXDG_DOWNLOAD_DIR=\"$HOME/D\"\nXDG_DESKTOP_DIR=\"/data/desk/\"\r\n", "/data/desk"},
        {"XDG_DESKTOP_DIR=\"relative\"\n", "/home/u/Desktop"},
    };
    for (const auto& [text, folder] : cases)
        EXPECT_EQ(DesktopFolderFrom("/home/u", text), folder) << text;

    TempDir dir;
    ScopedEnv home("HOME", dir / "home");
    ScopedEnv config("XDG_CONFIG_HOME", dir / "cfg");
    // With no user-dirs.dirs under XDG_CONFIG_HOME, the home fallback is used.
    EXPECT_EQ(DesktopFolder(), dir / "home/Desktop");
    MakeDirectories(dir / "cfg");
    WriteFile(dir / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(DesktopFolder(), dir / "home/Schreibtisch");
}

TEST(RemoveTree, RemovesReadOnlyContentButNeverFollowsLinks) {
    TempDir dir;
    const std::string root = dir / "tmp_download";
    MakeDirectories(root + "/sub/deeper");
    WriteFile(root + "/aldmoor.7z", "archive");
    WriteFile(root + "/downinfo.ini", "[x]");
    WriteFile(root + "/sub/deeper/ro.bin", "ro");
    chmod((root + "/sub/deeper/ro.bin").c_str(), 0444);
    chmod((root + "/aldmoor.7z").c_str(), 0400);
    // A read-only directory whose file still has to be removed.
    chmod((root + "/sub/deeper").c_str(), 0555);
    MakeDirectories(dir / "outside");
    WriteFile(dir / "outside/keep.txt", "keep");
    // The link must go without its target's content being touched.
    ASSERT_EQ(symlink((dir / "outside").c_str(), (root + "/link").c_str()), 0);

    EXPECT_TRUE(RemoveTree(root));
    struct stat st {};
    EXPECT_NE(lstat(root.c_str(), &st), 0);
    EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "keep");

    EXPECT_FALSE(RemoveTree(""));
    EXPECT_FALSE(RemoveTree(dir / "missing"));
    MakeDirectories(dir / "slash");
    // A trailing slash on the root is accepted.
    EXPECT_TRUE(RemoveTree(dir / "slash/"));
}

TEST(LaunchUpdater, StartsTheUpdaterInTheInstallFolderWithNothingInherited) {
    TempDir dir;
    // The space checks that the path is passed whole; the decoy script sits at the prefix before
    // the space.
    const std::string install = dir / "Aldmoor Game/";
    MakeDirectories(install);
    // Records where it ran and which descriptors it holds.
    WriteFile(install + "autoUpdate.exe", "#!/bin/sh\npwd > ran.txt\nls /proc/$$/fd > fds.txt\n");
    chmod((install + "autoUpdate.exe").c_str(), 0755);
    // A program named like the path before its space must never be the one that runs.
    WriteFile(dir / "Aldmoor", "#!/bin/sh\necho wrong > \"$(dirname \"$0\")/wrong.txt\"\n");
    chmod((dir / "Aldmoor").c_str(), 0755);
    // Opened without close-on-exec, so it stays open across exec unless the launcher closes it in
    // the child.
    const int leaked = open((dir / "Aldmoor").c_str(), O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaked, 3);

    pid_t child = -1;
    ASSERT_TRUE(LaunchUpdater(install, &child));
    close(leaked);
    int status = -1;
    // Polls for at most 500 × 10 ms, which is 5 s, for the script to exit.
    for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child ran in the install folder, which pwd prints without the trailing slash.
    EXPECT_EQ(ReadFile(install + "ran.txt"), dir / "Aldmoor Game\n");
    EXPECT_FALSE(FileExists(dir / "wrong.txt"));
    const std::string fds = ReadFile(install + "fds.txt");
    // The leaked descriptor number must not be listed in the child's fd table.
    EXPECT_EQ(fds.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds;

    // A missing folder fails, with no child pointer passed.
    EXPECT_FALSE(LaunchUpdater(dir / "nowhere/"));
}

TEST(WriteInstallPathValue, OnlyIntoAnExistingKey) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir / "cfg");
    const std::string folder = "/" + std::string(198, 'a') + "/";  // 200 characters
    // Returns 2 while the key is missing, and does not create it.
    EXPECT_EQ(WriteInstallPathValue(folder), 2);
    EXPECT_FALSE(keystore::KeyExists(kBrevantKey));
    EXPECT_FALSE(keystore::GetString(kBrevantKey, "Aldmoor"));

    ASSERT_TRUE(keystore::CreateKey(kBrevantKey));
    // Once the key exists, the value is stored verbatim: 200 characters, then a path with
    // non-ASCII text.
    EXPECT_EQ(WriteInstallPathValue(folder), 0);
    EXPECT_EQ(keystore::GetString(kBrevantKey, "Aldmoor"), folder);
    EXPECT_EQ(WriteInstallPathValue("/游戏/奥德摩尔/"), 0);
    EXPECT_EQ(keystore::GetString(kBrevantKey, "Aldmoor"), "/游戏/奥德摩尔/");
}

}  // namespace
}  // namespace orvex
