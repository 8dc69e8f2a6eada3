// Archives for the extraction tests: real 7z files made by 7zz from a folder, or item by item with
// names that no archiver would take from a disk ("../x", absolute paths, links).
#pragma once

#include <string>
#include <vector>

namespace orvex::test {

// Runs a program (no shell) in cwd with its output discarded; its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv, const std::string& cwd);

// 7zz a -t7z archive <everything in folder>, plus extra switches; true on success.
bool Make7z(const std::string& folder, const std::string& archive,
            const std::vector<std::string>& extra = {});

struct FixtureItem {
    enum Kind { kFile, kFolder, kLink };
    std::string path;
    std::string bytes;  // file contents, or the link's target
    Kind kind = kFile;
};
bool Write7z(const std::string& archive, const std::vector<FixtureItem>& items);

}  // namespace orvex::test
