// orvex-extract: ExtractArchive from the command line, for the side-by-side benchmark.
//   orvex-extract OUTPUT_FOLDER ARCHIVE
//   orvex-extract --staged OUTPUT_FOLDER ARCHIVE
// --staged does what the installer does once the archive is verified: it unpacks into a staging tree
// in OUTPUT_FOLDER/tmp_download/, through the installer's progress sink (every report is posted, as
// to the window), then moves every file into OUTPUT_FOLDER by rename.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "workflow/extract_archive.h"
#include "workflow/extract_progress.h"
#include "workflow/staging_tree.h"

namespace {

int Staged(const std::string& output, const char* archive) {
    // As the console installer: a line only for an item that failed.
    orvex::SetExtractItemLines(orvex::ExtractItemLines::kFailedOnly);
    const std::string downloads = output + "tmp_download/";
    const std::string staging = orvex::StagingFolderFor(downloads);
    if (!orvex::ResetStagingTree(staging)) {
        std::fprintf(stderr, "cannot make %s\n", staging.c_str());
        return 1;
    }
    unsigned long long posted = 0;
    orvex::CDeCompressProgress progress;
    progress.Bind([&posted](unsigned, const orvex::ProgressBlock&, std::intptr_t) {
        ++posted;
        return true;
    });
    const orvex::ExtractDestination destination{output, downloads};
    orvex::ExtractFailure failure;
    const int result =
        orvex::ExtractArchive(staging.c_str(), archive, &progress, &failure, nullptr, &destination);
    if (result != orvex::kExtractOk) {
        std::fprintf(stderr, "extraction failed at %s\n", failure.path.c_str());
        return 1;
    }
    const orvex::CommitResult commit = orvex::CommitStagingTree(staging, output, downloads);
    if (!commit.ok) {
        std::fprintf(stderr, "commit stopped at %s\n", commit.failedPath.c_str());
        return 1;
    }
    orvex::DiscardStagingTree(staging);
    ::rmdir(downloads.c_str());  // the tree alone stays, to be compared
    std::fprintf(stderr, "%zu files committed, %llu progress reports\n", commit.files, posted);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--staged") == 0) {
        std::string output = argv[2];
        if (output.empty() || output.back() != '/') {
            output.push_back('/');
        }
        return Staged(output, argv[3]);
    }
    if (argc != 3) {
        std::fputs("usage: orvex-extract [--staged] OUTPUT_FOLDER ARCHIVE\n", stderr);
        return 2;
    }
    return orvex::ExtractArchive(argv[1], argv[2], nullptr);
}
