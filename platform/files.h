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

// Writes the whole resource (number, type) to path, replacing the file. False for a missing or empty
// resource, a file that cannot be created (a read-only file is left as it was) or a short write.
bool WriteResourceToFile(int number, const char* type, const std::string& path);

// $TMPDIR, else /tmp, always ending with '/'.
std::string TempDirectory();

// The web-asset folder: TempDirectory() + "Aldmoor/". Created when missing; never fails (a folder
// that cannot be made shows up later as files that cannot be written).
std::string MakeTempFolder();

// Writes the agreement page's five files into the web-asset folder, in their fixed order; a missing
// resource or a file that cannot be written is skipped silently. Returns how many were written.
int WriteWebAssets(const std::string& folder);

// Full path of the running program, and its folder with the trailing '/'.
std::string ExecutablePath();
std::string ProgramDirectory();

// mkdir -p; true when the folder exists afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace orvex
