#include "workflow/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <cstdlib>

#include "platform/files.h"
#include "platform/keystore.h"
#include "platform/text.h"
#include "platform/user_dirs.h"
#include "tests/support/scoped_resource.h"
#include "tests/support/temp_dir.h"

namespace orvex {
namespace {

using test::ScopedResource;
using test::TempDir;

const char* kBase =
    "[config]\r\n"
    "domainurl=https://a.example/r/\r\n"
    "sourceip=https://b.example/r/\r\n"
    "domainurlhttp=http://a.example/r/\r\n"
    "sourceiphttp=http://192.0.2.1/r/\r\n"
    "installpath=Games/Brevant/Aldmoor\r\n";

std::string Lnks(const std::string& isnormal) {
    std::string s = "[lnks]\r\n";
    if (!isnormal.empty())
        s += "isnormal=" + isnormal + "\r\n";
    return s +
           "autoUpdatelnkname=登录器\r\nplaylnkname=奥德摩尔\r\nxlnkname=X\r\nslnkname=网页版\r\n"
           "xlnkurl=http://x/\r\nslnkurl=http://s/\r\n";
}

// The copy's private folder is a test folder of its own; the program folder is another.
class LoadConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(runtime.path().c_str(), 0700);  // a runtime folder is the user's alone
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
    TempDir runtime;
    TempDir program;
};

TEST_F(LoadConfigurationTest, IsNormalDecidesWhichLinksAreRead) {
    struct Case {
        const char* isnormal;
        bool normal;
    };
    const Case cases[] = {{"1", true}, {"0", false}, {"2", false}, {"", false}, {"1x", true}, {"01", true}};
    for (const Case& c : cases) {
        ScopedResource cfg(172, "INI", Utf8ToGbk(std::string(kBase) + Lnks(c.isnormal)));
        InstallerConfig config;
        ASSERT_TRUE(LoadConfiguration(program.path(), config)) << c.isnormal;
        EXPECT_EQ(config.m_isNormal, c.normal) << c.isnormal;
        EXPECT_EQ(config.m_playLnkName, "奥德摩尔") << c.isnormal;
        EXPECT_EQ(config.m_autoUpdateLnkName, c.normal ? "登录器" : "") << c.isnormal;
        EXPECT_EQ(config.m_sLnkName, c.normal ? "网页版" : "") << c.isnormal;
        EXPECT_EQ(config.m_xLnkUrl, c.normal ? "http://x/" : "") << c.isnormal;
        EXPECT_EQ(config.m_domainUrl, "https://a.example/r/");
        EXPECT_EQ(config.m_sourceIpHttp, "http://192.0.2.1/r/");
        EXPECT_EQ(config.m_installPath, "Games/Brevant/Aldmoor");
        EXPECT_FALSE(FileExists(ConfigCopyPath(runtime.path(), ::getpid())))
            << "copy removed after a good read";
    }
}

TEST_F(LoadConfigurationTest, EmptyRequiredKeyFailsAndKeepsCopy) {
    const char* keys[] = {"domainurl", "sourceip", "domainurlhttp", "sourceiphttp", "installpath"};
    for (const char* key : keys) {
        std::string text = kBase;
        std::size_t at = text.find(std::string(key) + "=");
        std::size_t end = text.find("\r\n", at);
        text.replace(at, end - at, std::string(key) + "=");
        ScopedResource cfg(172, "INI", text + Lnks("1"));
        InstallerConfig config;
        EXPECT_FALSE(LoadConfiguration(program.path(), config)) << key;
        EXPECT_TRUE(FileExists(ConfigCopyPath(runtime.path(), ::getpid()))) << key;
        EXPECT_FALSE(FileExists(ConfigCopyPath(program.path(), ::getpid()))) << key;
        EXPECT_EQ(config.m_playLnkName, "") << "links are not read after a failure";
    }
}

TEST_F(LoadConfigurationTest, ReadOnlyProgramFolderLoads) {
    // /proc/self/ refuses new files even to root; a folder without write permission stands beside it
    // for an ordinary user.
    TempDir locked;
    ::chmod(locked.path().c_str(), 0555);
    for (const std::string& folder : {std::string("/proc/self/"), locked.path()}) {
        InstallerConfig config;
        EXPECT_TRUE(LoadConfiguration(folder, config)) << folder;
        EXPECT_EQ(config.m_domainUrl.back(), '/') << folder;
        EXPECT_FALSE(config.m_playLnkName.empty()) << folder;
        EXPECT_FALSE(FileExists(ConfigCopyPath(folder, ::getpid()))) << folder;
    }
    ::chmod(locked.path().c_str(), 0755);
}

TEST_F(LoadConfigurationTest, SharedRuntimeFolderIsNotTrusted) {
    // A runtime folder others can enter might hold a planted link at the copy's name: it is not
    // used, and nothing is written through the link.
    TempDir shared;
    ::chmod(shared.path().c_str(), 0777);
    const std::string target = shared / "target";
    ASSERT_EQ(::symlink(target.c_str(), ConfigCopyPath(shared.path(), ::getpid()).c_str()), 0);
    ::setenv("XDG_RUNTIME_DIR", shared.path().c_str(), 1);
    TempDir temp;  // where the private folder is made instead
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    ScopedResource cfg(172, "INI", std::string(kBase));  // no [lnks]: still complete
    InstallerConfig config;
    EXPECT_TRUE(LoadConfiguration(program.path(), config));
    EXPECT_EQ(config.m_installPath, "Games/Brevant/Aldmoor");
    EXPECT_FALSE(FileExists(target));
    // Nothing of the run is left in the temporary directory.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
    // The private folder made in its place is the user's alone.
    const std::string made = PrivateRuntimeFolder();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.rfind(temp.path(), 0), 0u) << made;
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ::unsetenv("TMPDIR");
}

TEST_F(LoadConfigurationTest, MissingResourceOrDirectory) {
    InstallerConfig config;
    EXPECT_FALSE(LoadConfiguration("", config));
    ScopedResource empty(172, "INI", "");
    EXPECT_FALSE(LoadConfiguration(program.path(), config));
}

TEST_F(LoadConfigurationTest, EmbeddedConfigurationIsComplete) {
    InstallerConfig config;
    ASSERT_TRUE(LoadConfiguration(program.path(), config));
    EXPECT_TRUE(config.m_isNormal);
    EXPECT_FALSE(config.m_playLnkName.empty());
    EXPECT_FALSE(config.m_autoUpdateLnkName.empty());
    EXPECT_EQ(config.m_xLnkName, "");  // the shipped configuration has no first web link
    EXPECT_EQ(config.m_domainUrl.back(), '/');
}

TEST_F(LoadConfigurationTest, OnlyFirst10239BytesCount) {
    // installpath moved past the buffer's end is not seen, so the configuration is incomplete.
    std::string text = kBase;
    std::size_t at = text.find("installpath=");
    std::string install = text.substr(at);
    text.erase(at);
    text += std::string(10239 - text.size(), ';');
    ScopedResource cfg(172, "INI", text + "\r\n[config]\r\n" + install);
    InstallerConfig config;
    EXPECT_FALSE(LoadConfiguration(program.path(), config));
}

TEST(ChooseDefaultInstallFolder, JoinAndCut) {
    EXPECT_EQ(ChooseDefaultInstallFolder("/home/u/", "Games/Aldmoor"), "/home/u/Games/Aldmoor");
    EXPECT_EQ(ChooseDefaultInstallFolder("", "Games/Aldmoor"), "Games/Aldmoor");
    // Never cut into another folder's name: an over-long folder is refused when installing.
    EXPECT_EQ(ChooseDefaultInstallFolder("/r/", std::string(300, 'a')), "/r/" + std::string(300, 'a'));
}

// Folders that cannot take an installation are named before anything is written.
TEST(InstallFolderProblem, RefusesWhatCannotHoldAnInstallation) {
    TempDir dir;
    ASSERT_TRUE(test::WriteFile(dir / "file", "x"));
    // Folders of 200-byte names up to the longest whose download folder the engine still takes.
    std::string longest = dir.path();
    const std::size_t longestSize = kMaxDownloadFolderBytes - std::strlen("/tmp_download");
    while (longest.size() < longestSize) {
        const std::size_t left = longestSize - longest.size();
        longest +=
            left == 1 ? std::string("a") : "/" + std::string(std::min<std::size_t>(200, left - 1), 'a');
    }
    const struct {
        std::string folder;
        const char* problem;  // part of the message; nullptr: accepted
    } cases[] = {
        {"", "请选择安装目录"},
        {"  ", "请选择安装目录"},
        {"Games/Aldmoor", "完整的安装路径"},
        {dir / "file/Aldmoor", "无法写入"},
        {dir / "file", "无法写入"},
        {longest, nullptr},  // its download folder is as long as the engine takes
        {longest + "a", "过长"},
        {dir / "new/deeper/Aldmoor/", nullptr},
        {dir.path(), nullptr},
    };
    for (const auto& c : cases) {
        const std::string problem = InstallFolderProblem(c.folder);
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, "") << c.folder;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.folder << ": " << problem;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(WriteLoginHandleValue, OnlyIntoExistingKey) {
    TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    EXPECT_FALSE(WriteLoginHandleValue(100));
    EXPECT_FALSE(keystore::KeyExists(kBrevantKey));
    ASSERT_TRUE(keystore::CreateKey(kBrevantKey));
    EXPECT_TRUE(WriteLoginHandleValue(100));
    EXPECT_EQ(keystore::GetDword(kBrevantKey, "PellLoginHandle"), 206u);
    EXPECT_TRUE(WriteLoginHandleValue(0x80000000u));  // 32-bit arithmetic wraps
    EXPECT_EQ(keystore::GetDword(kBrevantKey, "PellLoginHandle"), 6u);
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace orvex
