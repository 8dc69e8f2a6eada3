/*
 * Gives each test a fresh folder from mkdtemp, opened to other users with 0755, whose destructor
 * removes it with everything in it, plus helpers that read and write whole files and locate the
 * source, build and sparse-file folders.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace orvex::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& base) {
    std::string tmpl = base + "/orvex-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; a failure aborts the process instead of leaving path_
    // empty.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::abort();
    }
    // Servers started as root switch to an unprivileged user; let them read what tests serve.
    ::chmod(tmpl.c_str(), 0755);
    path_ = tmpl + "/";
}

std::string SparseFileBase() {
    struct statfs fs {};
    // The folder must report TMPFS_MAGIC from statfs and be writable; otherwise the system's
    // temporary folder is used.
    if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return std::filesystem::temp_directory_path().string();
}

TempDir::~TempDir() {
    RemoveTreeForTest(path_);
}

void RemoveTreeForTest(const std::string& path) {
    std::error_code ec;
    // Read-only files and folders left by a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path, ec);
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // True only if opening and writing both succeeded.
    return static_cast<bool>(out);
}

std::string SourceDir() {
    const char* env = std::getenv("ORVEX_SOURCE_DIR");
    return env != nullptr ? env : ORVEX_SOURCE_DIR_DEFAULT;
}

std::string BinaryDir() {
    const char* env = std::getenv("ORVEX_BINARY_DIR");
    return env != nullptr ? env : ORVEX_BINARY_DIR_DEFAULT;
}

}  // namespace orvex::test
