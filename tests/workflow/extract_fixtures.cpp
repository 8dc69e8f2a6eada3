/*
 * Spawns 7zz without a shell to build the extraction tests' archives. RunProgram starts a program
 * found on PATH inside a chosen folder and returns its exit status. Make7z packs a whole folder
 * through it, and Write7z stages each item on disk, packs them all stored, then renames each
 * inside the archive.
 */
#include "tests/workflow/extract_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace orvex::test {

int RunProgram(const std::vector<std::string>& argv, const std::string& cwd) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout goes to /dev/null; stderr stays shared with the caller.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // A child killed by a signal, or a failed wait, yields -1 just as a failed spawn does.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool Make7z(const std::string& folder, const std::string& archive, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"7zz", "a", "-t7z", "-bd", archive};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Since 7zz runs inside the folder, "." stores paths relative to it.
    argv.push_back(".");
    return RunProgram(argv, folder) == 0;
}

bool Write7z(const std::string& archive, const std::vector<FixtureItem>& items) {
    // Every item is staged under a neutral name that sorts in the list's order, packed by 7zz (links as
    // links), then renamed in the archive to the name the test wants: 7zz stores any name that way,
    // also those it would never take from a disk.
    const std::string staging = archive + ".items";
    RemoveTreeForTest(staging);
    if (!MakeDirectories(staging))
        return false;
    std::vector<std::string> add = {"7zz", "a", "-t7z", "-bd", "-snl", "-m0=Copy", archive};
    std::vector<std::string> rename = {"7zz", "rn", "-bd", archive};
    bool ok = true;
    for (std::size_t i = 0; i < items.size() && ok; ++i) {
        char name[16];
        // For example, item 12 is staged as i0012.
        std::snprintf(name, sizeof name, "i%04zu", i);
        const std::string path = staging + "/" + name;
        const FixtureItem& item = items[i];
        if (item.kind == FixtureItem::kFolder)
            ok = ::mkdir(path.c_str(), 0755) == 0;
        else if (item.kind == FixtureItem::kLink)
            ok = ::symlink(item.bytes.c_str(), path.c_str()) == 0;
        else
            ok = WriteFile(path, item.bytes);
        add.push_back(name);
        rename.push_back(name);
        // rn takes pairs of old name then new name.
        rename.push_back(item.path);
    }
    ::unlink(archive.c_str());
    // A failed staging step skips both runs; the staging folder is removed either way.
    ok = ok && RunProgram(add, staging) == 0 && RunProgram(rename, staging) == 0;
    RemoveTreeForTest(staging);
    return ok;
}

}  // namespace orvex::test
