// The commit step of an installation: a release unpacked into the staging tree is moved into the
// install folder, each file by rename. Timed for a fresh install folder and for one that holds the
// previous install (every file replaced).
//
//   staging_commit_bench [folder] [files] [bytes] [sync]
//
// folder defaults to ./staging-commit-work (emptied first; it must be on a local file system),
// files to 12000, bytes (the release's total) to 1 GiB. With "sync", the staged bytes are written
// out before the commit is timed: ext4 (auto_da_alloc) writes out a file that is renamed over
// another before the rename, so without it replacing files times the disk's writeback as well. Goal: the
// commit costs a small fraction of the release's extraction (no copy: its time does not grow with the bytes).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "workflow/finishing.h"
#include "workflow/staging_tree.h"

namespace {

// A release's layout: folders of 100 files each, as the generated releases have.
bool WriteTree(const std::string& root, std::size_t files, std::uint64_t bytes) {
    const std::string block(static_cast<std::size_t>(bytes / files), 'a');
    for (std::size_t i = 0; i < files; ++i) {
        const std::string folder = root + "data/" + std::to_string(i / 100) + "/";
        if (i % 100 == 0 && !orvex::MakeDirectories(folder)) {
            return false;
        }
        std::ofstream out(folder + std::to_string(i) + ".bin", std::ios::binary);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        if (!out) {
            return false;
        }
    }
    return true;
}

double Commit(const std::string& install, const std::string& download, const std::string& staging,
              std::size_t files, std::uint64_t bytes, bool syncFirst) {
    if (!orvex::ResetStagingTree(staging) || !WriteTree(staging, files, bytes)) {
        std::fprintf(stderr, "cannot write the staging tree under %s\n", staging.c_str());
        std::exit(1);
    }
    if (syncFirst) {
        ::sync();
    }
    const auto start = std::chrono::steady_clock::now();
    const orvex::CommitResult result = orvex::CommitStagingTree(staging, install, download);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok || result.files != files) {
        std::fprintf(stderr, "commit failed at %s (errno %d), %zu files\n", result.failedPath.c_str(),
                     result.error, result.files);
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string work = argc > 1 ? argv[1] : "staging-commit-work";
    const std::size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 12000;
    const std::uint64_t bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : (1ull << 30);
    const bool syncFirst = argc > 4 && std::string(argv[4]) == "sync";
    orvex::RemoveTree(work);
    const std::string install = work + "/Aldmoor/";
    const std::string download = install + "tmp_download";
    const std::string staging = orvex::StagingFolderFor(download);
    const double fresh = Commit(install, download, staging, files, bytes, syncFirst);
    const double replacing = Commit(install, download, staging, files, bytes, syncFirst);
    std::printf("commit of %zu files, %.0f MiB: %.3f s into an empty folder, %.3f s replacing every file\n",
                files, static_cast<double>(bytes) / (1 << 20), fresh, replacing);
    orvex::RemoveTree(work);
    return 0;
}
