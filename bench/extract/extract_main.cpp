// orvex-extract: ExtractArchive from the command line, for the side-by-side benchmark.
//   orvex-extract OUTPUT_FOLDER ARCHIVE
#include <cstdio>

#include "workflow/extract_archive.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: orvex-extract OUTPUT_FOLDER ARCHIVE\n", stderr);
        return 2;
    }
    return orvex::ExtractArchive(argv[1], argv[2], nullptr);
}
