// A folder of its own for each test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace orvex::test {

class TempDir {
public:
    TempDir();
    // Under base instead of the temporary folder.
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder, ending with '/'.
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// Where a test's sparse files of many GiB belong: the memory file system /dev/shm when it is one
// and writable, else the temporary folder. Reading a fresh sparse file there costs no page cache
// (a hole reads as the shared zero page), about a twentieth of the CPU time a disk's file system
// spends filling its cache with zeros.
std::string SparseFileBase();

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);
void RemoveTreeForTest(const std::string& path);

// The source and build folders, from the environment CTest sets, else from the compile-time values.
std::string SourceDir();
std::string BinaryDir();

}  // namespace orvex::test
