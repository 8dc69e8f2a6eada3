// Unpacks a 7z archive into a folder.
//
// The archive worker calls it once the archive is verified:
//     CDeCompressProgress sink;                 // one per worker start
//     sink.Bind(post-to-window);                // posts WM_EXTRACT_PROGRESS snapshots, tag 5665
//     m_extractBusy = 1;
//     int r = ExtractArchive(installDir.c_str(), archivePath.c_str(), &sink);
//     m_extractBusy = 0;                        // r == 0: extracted; anything else: error "41"
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "down/include/nn_follow.h"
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

// What the extraction writes to standard output for each item. Error lines are written in every
// mode.
enum class ExtractItemLines {
    // "Extracting  <path>" as the item starts and its line end once it is written, as 7-Zip's console
    // front end does.
    kAsItGoes,
    // The whole line once the item is done, so that another writer of standard output never lands
    // inside it; an item that failed is followed by a line that says why.
    kWhole,
    // No line for an item that was extracted; one that failed gets its line that says why.
    kFailedOnly,
};

// The lines every later ExtractArchive of this process writes (kAsItGoes until set). Standard output
// is the process's, so its use is too: the console installer chooses once, before extracting.
void SetExtractItemLines(ExtractItemLines lines);

// Why an extraction gave 4: the output folder kept an item from being written (the archive is sound
// and may be unpacked again once the folder is put right), or else the archive itself failed.
struct ExtractFailure {
    bool local = false;
    std::string path;  // the disk path that could not be written (local only)
};

// As above; *failure says why when the result is 4.
int ExtractArchive(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink,
                   ExtractFailure* failure);

// An archive read while its transfer in pieces still writes it (CInFileStream::Follow): archivePath
// is then the transfer's temporary. interrupted is set by the extraction: kPresent when every read
// was served, kStopped when stop ended a wait, kEnded when the transfer ended without the bytes a
// read needed (the transfer's failure, or the file restarting from zero; not the archive's fault).
// successor, when set, lets a read carry on under the record of a resumed transfer (see
// CInFileStream::Follow); ranges is then set to the record the reads last waited on.
struct FollowedArchive {
    using Successor = PieceRangesSuccessor;

    std::shared_ptr<PieceRanges> ranges;
    std::function<bool()> stop;
    RangeState interrupted = RangeState::kPresent;
    Successor successor = {};
    // Asked once the index is read, with the unpacked size: how many threads decode (see
    // FollowedDecodingThreads). One when not set.
    std::function<unsigned(std::uint64_t unpacked)> decodingThreads = {};
};

// What the decoding of an archive still arriving is known by when its index has been read.
struct ArrivalSample {
    std::uint64_t archiveBytes = 0;   // the archive's whole length
    std::uint64_t presentBytes = 0;   // on disk now
    std::uint64_t arrivedBytes = 0;   // of those, arrived during the sample
    double seconds = 0;               // how long the sample lasted
    std::uint64_t unpackedBytes = 0;  // the index's total of the items' sizes
    unsigned cores = 1;
};

// Decoding threads for a followed extraction. The library's parallel LZMA2 decoder reads a whole
// block's input (up to four dictionaries, often the whole archive) before it decodes any of it, so
// while the archive arrives slower than one thread decodes it, one thread follows the transfer and
// ends just after its last byte, where the parallel decoder would begin decoding only then. Every
// core decodes when the archive arrives faster than that (or is already whole).
unsigned FollowedDecodingThreads(const ArrivalSample& sample);

// As above, reading through follow when it is not null.
int ExtractArchive(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink,
                   ExtractFailure* failure, FollowedArchive* follow);

// Where a staged extraction's items end up once committed (staging_tree.h): an item whose first
// folder under finalFolder would be the installer's own download folder (its name, or any spelling
// that the file system takes for that same folder) is refused like one that climbs out.
struct ExtractDestination {
    std::string finalFolder;
    std::string downloadFolder;
};

// As above, refusing what destination (when not null) reserves.
int ExtractArchive(const char* outputFolder, const char* archivePath, ISevenZipCallback* sink,
                   ExtractFailure* failure, FollowedArchive* follow, const ExtractDestination* destination);

// Extracts only the items numbered in items (7-Zip's numbers, ascending, each once) as the entry
// above does, with the same results; 4 too when a number is out of order or past the last item. An
// item inside a solid block needs the block decoded up to it: what comes before it is decoded and
// checked but not written. No items: 0 with nothing written. Reads a whole archive on disk (a
// sparse one too, as long as the blocks of the items asked for are in it).
int ExtractArchiveItems(const char* outputFolder, const char* archivePath,
                        const std::vector<std::uint32_t>& items, ISevenZipCallback* sink,
                        ExtractFailure* failure, const ExtractDestination* destination);

// What stands in the way between the output folder and a path that could not be written: the first
// place on the way that is a link, a file where a folder must go (or a folder where a file must go),
// or a folder this user cannot write into. Empty path when nothing is found.
struct ExtractObstacle {
    std::string path;
    std::string reason;  // as the status line says it
};
ExtractObstacle FindExtractObstacle(const std::string& outputFolder, const std::string& failedPath);

}  // namespace orvex
