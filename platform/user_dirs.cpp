#include "platform/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/files.h"

namespace orvex {
namespace {

std::string WithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

std::mutex& MadeLock() {
    static std::mutex lock;
    return lock;
}

// The folder PrivateRuntimeFolder made with mkdtemp, if any.
std::string& MadeFolder() {
    static std::string made;
    return made;
}

bool IsPrivateAbsoluteFolder(const char* path) {
    return path != nullptr && path[0] == '/' && IsPrivateFolder(std::string(path));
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
    if (IsPrivateAbsoluteFolder(runtime)) {
        return WithSlash(runtime);
    }
    // A fixed name under /tmp could be taken by another user first; a fresh folder cannot. Made
    // again when a caller has released it.
    std::lock_guard guard(MadeLock());
    if (!MadeFolder().empty() && IsPrivateFolder(MadeFolder())) {
        return MadeFolder();
    }
    std::string pattern = TempDirectory() + "orvex-XXXXXX";
    MadeFolder() = ::mkdtemp(pattern.data()) != nullptr ? WithSlash(pattern) : std::string();
    return MadeFolder();
}

void ReleasePrivateRuntimeFolder() {
    std::lock_guard guard(MadeLock());
    // Only the folder made here, and only once it is empty: the user's runtime folder stays.
    if (!MadeFolder().empty() && ::rmdir(MadeFolder().c_str()) == 0) {
        MadeFolder().clear();
    }
}

std::string StateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string base =
        state != nullptr && state[0] == '/' ? std::string(state) : HomeFolder() + "/.local/state";
    return WithSlash(base) + "orvex/";
}

}  // namespace orvex
