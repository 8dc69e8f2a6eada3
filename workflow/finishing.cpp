/*
 * Finishes an installation on a freedesktop system. RunFinishingCheck waits for the four readiness
 * flags and the optional claim hook; it then switches the view to the play button, removes the
 * download folder through RemoveTree and writes desktop entries through CreateShortcuts. Each
 * entry's text passes through EntryValue, and through ExecArgument for the Exec key, before
 * WriteEntryFile puts it in place by rename. DesktopFolder picks the desktop folder from the
 * environment and user-dirs.dirs. LaunchUpdater and WriteInstallPathValue are separate calls that
 * use posix_spawn and the key store.
 */
#include "workflow/finishing.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/fd_io.h"
#include "platform/files.h"
#include "platform/keystore.h"
#include "platform/text.h"
#include "workflow/events.h"
#include "workflow/path_text.h"

// Declared here so posix_spawn can hand the updater this process's own environment.
extern char** environ;

namespace orvex {
namespace {

// HOME when set and non-empty, else the password database entry, else "/", so the result is never
// empty.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return "/";
}

// installDir already ends with '/', so folder + "/" + name can double a separator, e.g. "/opt/g/"
// and "play.exe"; CollapseDoubledSeparators is given that text.
std::string Join(const std::string& folder, const std::string& name) {
    return CollapseDoubledSeparators(folder + "/" + name);
}

// "/usr/bin/x" gives "/usr/bin", "/x" gives "/" and a bare "x" gives ".".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A value of a desktop entry: the escapes of the entry format for backslash and line breaks, so a
// value can never end its line and start a key of its own.
std::string EntryValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    // Only a leading space gets the format's \s escape, since a plain one would be read as padding
    // after '='.
    if (!out.empty() && out[0] == ' ')
        out.replace(0, 1, "\\s");
    return out;
}

// One quoted argument of an Exec key: inside double quotes '"', '`', '$' and '\' take a backslash,
// and '%' is doubled so that it is not read as a field code.
std::string ExecArgument(std::string_view path) {
    // For example a$b%c becomes "a\$b%%c".
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

// Replaces file with text and makes it executable, through a temporary file beside it, so that a
// link standing at the name is replaced rather than written through.
bool WriteEntryFile(const std::string& file, const std::string& text) {
    // The process id keeps two installers from sharing a temporary, and O_NOFOLLOW makes the open
    // fail rather than write through a link at that name.
    const std::string temp = file + ".orvex-" + std::to_string(getpid());
    {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
        if (fd < 0)
            return false;
        bool ok = WriteFully(fd, text.data(), text.size());
        // Set explicitly because the 0755 given to open is reduced by the umask.
        ok = ::fchmod(fd, 0755) == 0 && ok;
        // The result of close is checked because a write error can first show there; on any
        // failure the temporary is removed and the entry stays as it was.
        ok = ::close(fd) == 0 && ok;
        if (!ok) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    // rename replaces the name itself, so a link or an older entry there is swapped out in one
    // step.
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string StemOfEntryFile(const std::string& file) {
    // With no '/' in file, npos + 1 wraps to 0 and the whole text is the name.
    std::string name = file.substr(file.find_last_of('/') + 1);
    const std::string suffix = ".desktop";
    // The name must be longer than the suffix, so a file named just ".desktop" keeps its name.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return name;
}

bool RemoveEntries(const std::string& folder) {
    // The deleter closes the listing on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        return true;  // nothing listed, nothing failed; removing the folder decides
    bool failed = false;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || failed)
            continue;  // after a failure the listing runs to its end without deleting
        // folder ends with '/', which RemoveTree adds.
        const std::string path = folder + name;
        // lstat, so a link is unlinked as itself and never followed.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            failed = true;
        } else if (S_ISDIR(st.st_mode)) {
            ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
            failed = !RemoveTree(path);
        } else {
            if (!S_ISLNK(st.st_mode))
                ::chmod(path.c_str(), (st.st_mode & 0777) | S_IRUSR | S_IWUSR);
            failed = ::unlink(path.c_str()) != 0;
        }
    }
    return !failed;
}

}  // namespace

bool RemoveTree(const std::string& folder) {
    if (folder.empty())
        return false;
    // A link in the folder's place is removed itself; what it names is never listed or emptied.
    if (IsLink(folder))
        return ::unlink(std::string(folder, 0, folder.find_last_not_of('/') + 1).c_str()) == 0;
    // The copy gets a trailing separator so that RemoveEntries can join names onto it directly.
    std::string copy = folder;
    if (copy.back() != '/' && copy.back() != '\\')
        copy += '/';
    // Other threads may still write into the tree while it goes (a late status record, for one):
    // a folder that filled up again between emptying and removal is emptied once more.
    for (int pass = 0; pass < 5; ++pass) {
        if (!RemoveEntries(copy))
            return false;
        if (::rmdir(copy.c_str()) == 0)
            return true;
        // POSIX lets rmdir report a non-empty folder as either ENOTEMPTY or EEXIST; both mean it
        // refilled and another pass is tried.
        if (errno != ENOTEMPTY && errno != EEXIST)
            return false;
    }
    // After five passes that each found new entries, the removal gives up.
    return false;
}

// For home /home/a, the line XDG_DESKTOP_DIR="$HOME/Desk/" gives /home/a/Desk. A value that is
// neither $HOME-based nor absolute is skipped and later lines are still tried.
std::string DesktopFolderFrom(const std::string& home, std::string_view userDirs) {
    std::istringstream lines{std::string(userDirs)};
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 16, "XDG_DESKTOP_DIR=") != 0)
            continue;
        std::string value = line.substr(start + 16);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0)
            value = home + value.substr(5);
        else if (value.empty() || value[0] != '/')
            continue;
        // Trailing slashes go, but a lone "/" is kept.
        while (value.size() > 1 && value.back() == '/')
            value.pop_back();
        return value;
    }
    return Join(home, "Desktop");
}

std::string DesktopFolder() {
    const std::string home = HomeFolder();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is absolute; otherwise ~/.config is used.
    const std::string config = xdg != nullptr && *xdg == '/' ? std::string(xdg) : home + "/.config";
    std::ifstream in(config + "/user-dirs.dirs");
    std::stringstream text;
    text << in.rdbuf();
    // in tests whether the file opened; a missing file gives empty text and so ~/Desktop.
    return DesktopFolderFrom(home, in ? text.str() : std::string());
}

std::string ShortcutFileStem(std::string_view name) {
    std::string stem;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        stem += (c == '/' || u < 0x20 || u == 0x7f) ? '_' : c;
    }
    // Leading dots go, so "..x" becomes "x" and "..." becomes empty, which then yields "_".
    const std::size_t first = stem.find_first_not_of('.');
    stem = first == std::string::npos ? std::string() : stem.substr(first);
    if (stem.size() > 200) {
        std::size_t cut = 200;
        // stem[200] exists because size > 200. The cut moves back over UTF-8 continuation bytes so
        // that no multi-byte character is split.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut;
        stem.resize(cut);
    }
    return stem.empty() ? std::string("_") : stem;
}

bool CreateShellLink(const std::string& target, const std::string& folder, const std::string& linkFileName,
                     const std::string& description, std::uint16_t, int) {
    if (folder.empty())
        return false;
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    text += "Name=" + EntryValue(description) + "\n";
    // Two layers of escaping: ExecArgument quotes for the Exec rules, then EntryValue escapes the
    // result for the entry format, so a backslash added by the first becomes "\\".
    text += "Exec=" + EntryValue(ExecArgument(target)) + "\n";
    text += "Path=" + EntryValue(FolderOf(target)) + "\n";
    text += "Icon=applications-games\nTerminal=false\n";
    return WriteEntryFile(Join(folder, linkFileName), text);
}

bool CreateUrlShortcut(const std::string& file, const std::string& url, const std::string& iconFile, int) {
    std::string text = "[Desktop Entry]\nType=Link\nVersion=1.0\n";
    // A link entry's Name is its file name without ".desktop".
    text += "Name=" + EntryValue(StemOfEntryFile(file)) + "\n";
    text += "URL=" + EntryValue(url) + "\n";
    text += "Icon=" + EntryValue(iconFile) + "\n";
    return WriteEntryFile(file, text);
}

bool CreateShortcuts(const InstallerConfig& config, const std::string& installDir,
                     const std::string& desktop) {
    // The result is not checked; a missing folder shows up as each entry failing to be written.
    MakeDirectories(desktop);
    auto say = [](const char* line) {
        std::fputs(line, stdout);
        std::fflush(stdout);
    };
    if (CreateShellLink(Join(installDir, "play.exe"), desktop,
                        ShortcutFileStem(config.m_playLnkName) + ".desktop", config.m_playLnkName, 0, 1))
        say("创建 play lnk成功\n");
    // A configuration that is not normal gets only the play launcher.
    if (!config.m_isNormal)
        return true;
    if (CreateShellLink(Join(installDir, "autoUpdate.exe"), desktop,
                        ShortcutFileStem(config.m_autoUpdateLnkName) + ".desktop", config.m_autoUpdateLnkName,
                        0, 1))
        say("创建 autoupdate lnk成功\n");
    if (!config.m_xLnkName.empty() && !config.m_xLnkUrl.empty() &&
        CreateUrlShortcut(Join(desktop, ShortcutFileStem(config.m_xLnkName) + ".desktop"), config.m_xLnkUrl,
                          Join(installDir, "x.ico"), 0))
        say("创建 x.ico lnk成功\n");
    if (!config.m_sLnkName.empty() && !config.m_sLnkUrl.empty() &&
        CreateUrlShortcut(Join(desktop, ShortcutFileStem(config.m_sLnkName) + ".desktop"), config.m_sLnkUrl,
                          Join(installDir, "s.ico"), 0))
        say("创建 s.ico lnk成功\n");
    return true;
}

bool LaunchUpdater(const std::string& installDir, pid_t* child) {
    const std::string program = Join(installDir, "autoUpdate.exe");
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> guard(
        &actions, posix_spawn_file_actions_destroy);
    // These glibc extensions set the child's working folder and close descriptors from 3 up; if
    // either cannot be set, nothing is started.
    if (posix_spawn_file_actions_addchdir_np(&actions, installDir.c_str()) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0)
        return false;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno; any nonzero value counts as
    // not started.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
        return false;
    if (child != nullptr)
        *child = pid;
    return true;
}

int WriteInstallPathValue(const std::string& folder) {
    if (!keystore::KeyExists(kBrevantKey))
        return 2;
    // 0 when the value was stored, 5 when the store refused it.
    return keystore::SetString(kBrevantKey, "Aldmoor", CutToChars(folder, 259)) ? 0 : 5;
}

std::string FinishedAmountText(double totalMb) {
    char text[128];
    // With 1234.56 the line reads "下载量: 1234.6MB/1234.6MB".
    std::snprintf(text, sizeof text, "下载量: %.1fMB/%.1fMB", totalMb, totalMb);
    return text;
}

void RunFinishingCheck(WorkflowView& view, const FinishingInputs& in, const FinishingHooks& hooks) {
    if (hooks.refreshProgress)
        hooks.refreshProgress();
    // The bar reaches 100 once the three downloads are ready, even before extraction ends.
    const bool downloaded = in.archiveReady && in.packagesReady && in.altPackagesReady;
    if (downloaded && hooks.setBarPos)
        hooks.setBarPos(ctl::kMainBar, 100);
    // This return comes before the claim, so the claim is asked for only once all four parts are
    // ready.
    if (!downloaded || !in.archiveExtracted)
        return;
    // The steps below remove the download folder and report the end: they run once, for the caller
    // that claims them.
    if (hooks.claimFinishing && !hooks.claimFinishing())
        return;
    view.Show(ctl::kInstall, false);
    view.Show(ctl::kPause, false);
    view.Show(ctl::kContinue, false);
    view.Enable(ctl::kPlay, true);
    view.Show(ctl::kPlay, true);
    if (hooks.setFinished)
        hooks.setFinished();
    if (hooks.recordStep)
        hooks.recordStep(kEventMd5Check);
    view.StopAnimation(ctl::kBusyPicture);
    view.Show(ctl::kBusyPicture, false);
    view.Show(ctl::kBusyText, false);
    view.StopTimer(kCheckTimer);
    view.SetText(ctl::kAmountLabel, FinishedAmountText(in.totalMb));
    // The removal result is ignored; installDir ends with '/', so Join sees a doubled separator.
    RemoveTree(Join(in.installDir, kDownloadFolderName));
    if (hooks.recordStep)
        hooks.recordStep(kEventReady2Play);
    // Without a configuration no shortcuts are made; CreateShortcuts' result is always true and is
    // not examined.
    if (in.config != nullptr)
        CreateShortcuts(*in.config, in.installDir, in.desktop);
}

}  // namespace orvex
