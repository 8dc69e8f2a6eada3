// Installation finishing: the finishing check that the download workers run when a part completes,
// the desktop shortcuts (freedesktop entries), removing the download folder, starting the game's
// updater and recording the install folder in the key store.
//
// How OrvexDlg uses these:
//   CheckAllDone():  RunFinishingCheck(m_view,
//                        {{m_archiveReady, m_archiveExtracted, m_packagesReady, m_altPackagesReady},
//                         m_installDir.Get(), &m_config, m_totalMb, DesktopFolder()},
//                        {refresh via ShowDownloadProgress(empty record of kind 6),
//                         SetBarPos, claim (not paused, first caller), phase = Finished,
//                         [this](int code) { RecordStep(code); }});
//   LaunchUpdater(): orvex::LaunchUpdater(m_installDir.Get());   (the result is not examined)
//   WriteInstallPathValue(folder): orvex::WriteInstallPathValue(folder);
// (qualified, since the members of the same names hide these functions).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "workflow/config.h"
#include "workflow/view.h"

namespace orvex {

// Deletes folder with everything in it, read-only files and folders included. Symbolic links are
// removed, never followed. After the first entry that cannot be deleted nothing more is deleted.
// True when the folder itself was removed; false for an empty text.
bool RemoveTree(const std::string& folder);

// The user's desktop folder: XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (else
// ~/.config/user-dirs.dirs), else ~/Desktop. No trailing '/'.
std::string DesktopFolder();
// The same from a home folder and the text of user-dirs.dirs (empty when there is none).
std::string DesktopFolderFrom(const std::string& home, std::string_view userDirs);

// The file-name stem for a shortcut name from the configuration: '/' and control characters become
// '_', leading dots go, an empty result is "_", and the stem stays within 200 bytes, so that a name
// can neither leave the desktop folder nor hide there.
std::string ShortcutFileStem(std::string_view name);

// Writes folder/linkFileName as a launcher (Type=Application) that runs target with no arguments in
// target's folder, named description, and makes it executable. Hot key and show command have no
// equivalent in a launcher. True when the file was written.
bool CreateShellLink(const std::string& target, const std::string& folder, const std::string& linkFileName,
                     const std::string& description, std::uint16_t hotkey, int showCommand);

// Writes file as a link entry (Type=Link) to url with iconFile as its icon, made executable; false
// only when the file cannot be written. The icon index has no equivalent.
bool CreateUrlShortcut(const std::string& file, const std::string& url, const std::string& iconFile,
                       int iconIndex);

// The play launcher always; with config.m_isNormal also the updater launcher and the x and s link
// entries whose name and URL are both set. Existing entries of the same names are replaced; one that
// cannot be made is skipped. Creates the desktop folder when missing. Always true.
bool CreateShortcuts(const InstallerConfig& config, const std::string& installDir,
                     const std::string& desktop);

// Starts installDir/autoUpdate.exe directly (no shell, no arguments) with installDir as its working
// folder and no descriptor of ours but 0 to 2. True when it started; *child gets its process id.
bool LaunchUpdater(const std::string& installDir, pid_t* child = nullptr);

// Stores folder (cut to 259 characters) as "Aldmoor" under "SOFTWARE\Brevant" in the key store, only
// when that key exists. 0 on success, 2 when the key is missing, 5 when the store cannot be written.
int WriteInstallPathValue(const std::string& folder);

// The amount line shown once finished: "下载量: %.1fMB/%.1fMB" with total twice.
std::string FinishedAmountText(double totalMb);

struct FinishingInputs {
    bool archiveReady = false;
    bool archiveExtracted = false;
    bool packagesReady = false;
    bool altPackagesReady = false;
    std::string installDir;  // ends with '/'
    const InstallerConfig* config = nullptr;
    double totalMb = 0;
    std::string desktop;
};

struct FinishingHooks {
    std::function<void()> refreshProgress;  // the display with an empty progress record
    std::function<void(int control, int position)> setBarPos;
    std::function<bool()> claimFinishing;      // true for the one caller that may finish
    std::function<void()> setFinished;         // the workflow state becomes Finished
    std::function<void(int code)> recordStep;  // status record of code, then its event
};

// The finishing check: refreshes the display; sets the download bar to 100 once the three downloads
// are ready; when all four parts are ready and the caller claims the finishing, shows only the play
// button, sets Finished, records 9, stops the busy indicator, shows the amount line, removes the
// download folder, records 8 and makes the shortcuts. Without a claim hook every caller finishes.
void RunFinishingCheck(WorkflowView& view, const FinishingInputs& in, const FinishingHooks& hooks);

}  // namespace orvex
