// Unpacks a 7z archive into a folder.
//
// The archive worker calls it once the archive is verified:
//     CDeCompressProgress sink;                 // one per worker start
//     sink.Bind(post-to-window);                // posts WM_EXTRACT_PROGRESS snapshots, tag 5665
//     m_extractBusy = 1;
//     int r = ExtractArchive(installDir.c_str(), archivePath.c_str(), &sink);
//     m_extractBusy = 0;                        // r == 0: extracted; anything else: error "41"
#pragma once

#include "workflow/extract_progress.h"

namespace orvex {

inline constexpr int kExtractOk = 0;
inline constexpr int kExtractNoArchive = 1;
inline constexpr int kExtractFailed = 4;
inline constexpr int kExtractNoFormat = 6;

// Extracts every item of the archive at archivePath into outputFolder with its full path, replacing
// existing files without asking, and reports progress and finished files to sink (which may be null).
// Runs on the calling thread.
//   0  every item extracted
//   1  archivePath is null
//   4  the archive cannot be opened or read, an item has an unsupported method, a data or CRC error,
//      a file cannot be replaced or created, or an item was refused (a link, or a path that leaves
//      outputFolder); items written before the failure stay
//   6  the 7z reader is not available, or an unexpected error occurred
int ExtractArchive(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink);

}  // namespace orvex
