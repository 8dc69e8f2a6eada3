#include "workflow/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fd_io.h"
#include "platform/ini.h"
#include "platform/keystore.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/user_dirs.h"
#include "workflow/path_text.h"

namespace orvex {

std::string g_installFolder;

namespace {

constexpr std::size_t kConfigBuffer = 10240;
constexpr std::size_t kFieldChars = 1024;

bool WriteText(const std::string& path, const char* text, std::size_t length) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteFully(fd, text, length);
    return ::close(fd) == 0 && ok;
}

}  // namespace

std::string ConfigCopyPath(const std::string& directory, int pid) {
    return directory + "configFile" + std::to_string(pid) + ".ini";
}

bool LoadConfiguration(const std::string& programDirectory, InstallerConfig& config) {
    if (programDirectory.empty()) {
        return false;
    }
    auto resource = FindResource(172, "INI");
    if (resource.empty()) {
        return false;
    }
    // The configuration lives in a zeroed 10,240-byte buffer, so at most 10,239 bytes of it count and
    // the text ends at its first zero byte.
    std::vector<char> buffer(kConfigBuffer, '\0');
    std::memcpy(buffer.data(), resource.data(), std::min(resource.size(), kConfigBuffer - 1));
    std::size_t length = std::strlen(buffer.data());

    // The copy goes to the user's private folder, never beside the program: a packaged program's
    // folder is read-only, and a shared temporary folder would let another user plant the file.
    const std::string folder = PrivateRuntimeFolder();
    if (folder.empty()) {
        return false;
    }
    const std::string path = ConfigCopyPath(folder, static_cast<int>(::getpid()));
    if (!WriteText(path, buffer.data(), length)) {
        return false;
    }
    auto read = [&](const char* section, const char* key, const char* def = "") {
        return IniRead(path, section, key, def, kFieldChars);
    };
    config.m_domainUrl = read("config", "domainurl");
    config.m_sourceIp = read("config", "sourceip");
    config.m_domainUrlHttp = read("config", "domainurlhttp");
    config.m_sourceIpHttp = read("config", "sourceiphttp");
    if (config.m_domainUrl.empty() || config.m_sourceIp.empty() || config.m_domainUrlHttp.empty() ||
        config.m_sourceIpHttp.empty()) {
        return false;
    }
    config.m_installPath = read("config", "installpath");
    if (config.m_installPath.empty()) {
        return false;
    }
    config.m_isNormal = std::atoi(read("lnks", "isnormal", "0").c_str()) == 1;
    if (config.m_isNormal) {
        config.m_autoUpdateLnkName = read("lnks", "autoUpdatelnkname");
        config.m_playLnkName = read("lnks", "playlnkname");
        config.m_xLnkName = read("lnks", "xlnkname");
        config.m_sLnkName = read("lnks", "slnkname");
        config.m_xLnkUrl = read("lnks", "xlnkurl");
        config.m_sLnkUrl = read("lnks", "slnkurl");
    } else {
        config.m_playLnkName = read("lnks", "playlnkname");
    }
    ::unlink(path.c_str());
    ReleasePrivateRuntimeFolder();
    return true;
}

std::string ChooseDefaultInstallFolder(const std::string& largestRoot, const std::string& installPath) {
    // A cut path would name another folder than the configured one; a folder too long to install
    // into is refused with a message when the user presses Install.
    return largestRoot + installPath;
}

std::string InstallFolderUnwritableText() {
    return "无法写入安装目录,请选择其他目录.";
}

std::string InstallFolderProblem(const std::string& folder) {
    if (folder.find_first_not_of(" \t") == std::string::npos) {
        return "请选择安装目录.";
    }
    if (folder.front() != '/') {
        return "请填写完整的安装路径(以 / 开头).";
    }
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path.size() + 1 + std::strlen(kDownloadFolderName) > kMaxDownloadFolderBytes) {
        return "安装路径过长,请选择较短的路径.";
    }
    // The folder or the nearest of its parents that exists must be a folder we may write into.
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode) || ::access(path.c_str(), W_OK | X_OK) != 0) {
                return InstallFolderUnwritableText();
            }
            return {};
        }
        if (errno != ENOENT || path == "/") {
            return InstallFolderUnwritableText();
        }
        path.resize(path.find_last_of('/'));
        if (path.empty()) {
            path = "/";
        }
    }
}

bool WriteLoginHandleValue(std::uint32_t handle) {
    return keystore::SetDword(kBrevantKey, "PellLoginHandle", handle * 2u + 6u);
}

}  // namespace orvex
