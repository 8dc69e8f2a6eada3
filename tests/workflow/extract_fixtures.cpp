#include "tests/workflow/extract_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

extern char** environ;

namespace orvex::test {

int RunProgram(const std::vector<std::string>& argv, const std::string& cwd) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool Make7z(const std::string& folder, const std::string& archive, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"7zz", "a", "-t7z", "-bd", archive};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(".");
    return RunProgram(argv, folder) == 0;
}

bool Write7z(const std::string& archive, const std::vector<FixtureItem>& items) {
    std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(), archive_write_free);
    if (archive_write_set_format_7zip(writer.get()) != ARCHIVE_OK ||
        archive_write_open_filename(writer.get(), archive.c_str()) != ARCHIVE_OK)
        return false;
    for (const FixtureItem& item : items) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry_set_pathname_utf8(entry.get(), item.path.c_str());
        if (item.kind == FixtureItem::kFolder) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
        } else if (item.kind == FixtureItem::kLink) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink(entry.get(), item.bytes.c_str());
        } else {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.bytes.size()));
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            return false;
        if (item.kind == FixtureItem::kFile && !item.bytes.empty() &&
            archive_write_data(writer.get(), item.bytes.data(), item.bytes.size()) < 0)
            return false;
    }
    return archive_write_close(writer.get()) == ARCHIVE_OK;
}

}  // namespace orvex::test
