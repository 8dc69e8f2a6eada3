// The archive's tree is unpacked into a staging folder inside the download folder (the same file
// system as the install folder), never into the install folder itself: bytes that have not yet passed
// the release list's hash must not reach the user's files. Once the archive's hash has matched,
// CommitStagingTree moves every staged file into its place by rename, so that a file replacing an
// existing one is replaced atomically and a kill at any moment leaves no half-written file in the
// install folder (a rerun unpacks the verified archive again and commits again).
#pragma once

#include <cstddef>
#include <string>

namespace orvex {

// The staging folder of a download folder ("<download folder>/staging/").
std::string StagingFolderFor(const std::string& downloadFolder);

// Removes whatever an earlier extraction left in the staging folder and makes it afresh, empty. A
// staging tree is only trustworthy while the extraction that wrote it is known; a new extraction
// never builds on one it did not write itself. False when the folder cannot be emptied or made.
bool ResetStagingTree(const std::string& staging);

// Removes the staging folder and everything in it (after a failed hash, a damaged archive, a stop).
void DiscardStagingTree(const std::string& staging);

struct CommitResult {
    bool ok = false;
    int error = 0;           // errno of the step that failed
    std::string failedPath;  // the install folder's path that could not be written; a trailing '/'
                             // when a folder must go there
    std::size_t files = 0;   // files moved into place
};

// Moves every file of the staging tree to the same relative path under installFolder, by rename:
// folders are made as needed and entered without following links; a file in place is replaced
// atomically. An empty folder where a file goes is removed first; anything else in the way (a file
// where a folder goes, a folder with content where a file goes, a link on the way) stops the commit
// and is named in failedPath. A staged entry whose first name is downloadFolder itself in the install
// folder is never moved (the extraction refuses such items). Staged folders are removed as they
// empty; what was moved stays moved when the commit stops. Runs on the calling thread.
CommitResult CommitStagingTree(const std::string& staging, const std::string& installFolder,
                               const std::string& downloadFolder);

}  // namespace orvex
