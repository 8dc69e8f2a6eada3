// Small file helpers shared by every module, and the files the program unpacks from itself.
#pragma once

#include <cstdint>
#include <string>

namespace orvex {

// False for a null or empty path without touching the file system; true when the path names
// something that can be opened for reading.
bool FileExists(const char* path);
inline bool FileExists(const std::string& path) {
    return FileExists(path.c_str());
}

// The low 32 bits of a file's size; 0 for a null path or a file that cannot be examined.
std::uint32_t FileSize32(const char* path);
inline std::uint32_t FileSize32(const std::string& path) {
    return FileSize32(path.c_str());
}

// A file's size in bytes, at any size; -1 for a null path or a file that cannot be examined.
std::int64_t FileSize64(const char* path);
inline std::int64_t FileSize64(const std::string& path) {
    return FileSize64(path.c_str());
}

// Writes the whole resource (number, type) to path, replacing the file. False for a missing or empty
// resource, a file that cannot be created (a read-only file is left as it was), a symbolic link at
// path (errno ELOOP; what it names is left alone) or a short write.
bool WriteResourceToFile(int number, const char* type, const std::string& path);

// $TMPDIR, else /tmp, always ending with '/'.
std::string TempDirectory();

// The web-asset folder, one that only this user owns and can write: "Aldmoor/" in $XDG_RUNTIME_DIR
// when that folder is private, else a fresh "Aldmoor-XXXXXX/" made with mkdtemp in TempDirectory()
// (the same one for the rest of the process). A folder there of another owner, writable by others,
// or a link is refused. Ends with '/'; "" when no private folder can be made.
std::string MakeTempFolder();

// Removes the "Aldmoor-XXXXXX/" folder MakeTempFolder made, with the files in it; the runtime
// folder's "Aldmoor/" stays. Every end of the window's process calls it, since the process ends with
// _exit and nothing else would.
void RemoveMadeTempFolder();

// A folder that only this user can change: a real folder (not a link), owned by the user, writable
// by nobody else.
bool IsPrivateFolder(std::string path);

// Writes the agreement page's five files into the web-asset folder, in their fixed order; a missing
// resource or a file that cannot be written is skipped silently, a link in the folder is replaced by
// the file and nothing is written for an empty folder name. Returns how many were written.
int WriteWebAssets(const std::string& folder);

// Full path of the running program, and its folder with the trailing '/'.
std::string ExecutablePath();
std::string ProgramDirectory();

// True when the path (a trailing '/' aside) is a symbolic link.
bool IsLink(std::string path);

// mkdir -p; true when the folder exists afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace orvex
