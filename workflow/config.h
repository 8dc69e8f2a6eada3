// The installer's fixed inputs: the embedded configuration ("INI" 172), the default install folder
// and the window handle published for the companion login program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "down/include/nn_down.h"

namespace orvex {

// Each text is read with a 1,024-byte limit, terminator included: at most 1,023 characters.
struct InstallerConfig {
    std::string m_domainUrl;
    std::string m_sourceIp;
    std::string m_domainUrlHttp;
    std::string m_sourceIpHttp;
    std::string m_installPath;
    bool m_isNormal = false;
    std::string m_autoUpdateLnkName;
    std::string m_playLnkName;
    std::string m_xLnkName;
    std::string m_sLnkName;
    std::string m_xLnkUrl;
    std::string m_sLnkUrl;
};

// Fills config from the embedded configuration through the temporary copy
// "<PrivateRuntimeFolder()>configFile<pid>.ini"; programDirectory (the program's folder, ending with
// '/') only has to be given, as nothing is written there. True when every required key is present.
// On a missing required key the copy is left in the private folder, as a trace for support.
bool LoadConfiguration(const std::string& programDirectory, InstallerConfig& config);

// The name of the temporary copy in a folder (ending with '/') for a process.
std::string ConfigCopyPath(const std::string& directory, int pid);

// The chosen place's root joined with the configured install path; the bare relative path when no
// place has 1 GB free (the install command then asks for a full path).
std::string ChooseDefaultInstallFolder(const std::string& largestRoot, const std::string& installPath);

// Longest download folder the engine takes ("<install folder>/tmp_download").
inline constexpr std::size_t kMaxDownloadFolderBytes = NN_MAX_DIRECTORY;

// Why folder (as typed in the folder box) cannot take an installation, as the message shown to the
// user: empty, not a full path, too long for the download folder inside it, or not a folder that can
// be made and written (the nearest existing folder is checked; nothing is created). Empty text when
// the folder will do.
std::string InstallFolderProblem(const std::string& folder);
std::string InstallFolderUnwritableText();

// Publishes 2 * handle + 6 (32-bit arithmetic) as "PellLoginHandle" under "SOFTWARE\Brevant" in the
// key store, only when that key exists. True when the value was written.
bool WriteLoginHandleValue(std::uint32_t handle);

inline constexpr const char* kBrevantKey = "SOFTWARE\\Brevant";

// The process-wide default install folder chosen at start-up.
extern std::string g_installFolder;

}  // namespace orvex
