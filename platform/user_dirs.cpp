#include "platform/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/files.h"

namespace orvex {
namespace {

std::string WithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

bool IsPrivateFolder(const char* path) {
    struct stat st {};
    return path != nullptr && path[0] == '/' && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/";
}

}  // namespace

std::string PrivateRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (IsPrivateFolder(runtime)) {
        return WithSlash(runtime);
    }
    // A fixed name under /tmp could be taken by another user first; a fresh folder cannot.
    static const std::string made = [] {
        std::string pattern = TempDirectory() + "orvex-XXXXXX";
        return ::mkdtemp(pattern.data()) != nullptr ? WithSlash(pattern) : std::string();
    }();
    return made;
}

std::string StateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string base =
        state != nullptr && state[0] == '/' ? std::string(state) : HomeFolder() + "/.local/state";
    return WithSlash(base) + "orvex/";
}

}  // namespace orvex
