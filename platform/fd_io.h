// Whole-buffer reads and writes on a file descriptor: the loops every module needs around read(2),
// write(2) and pwrite(2), which may move fewer bytes than asked or be interrupted by a signal; and
// the open that the program's own files in shared folders go through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace orvex {

// True when all size bytes were written.
bool WriteFully(int fd, const void* data, std::size_t size);
// True when all size bytes were written at offset (the file position is not moved).
bool PWriteFully(int fd, const void* data, std::size_t size, off_t offset);
// True when size bytes were read; false when the file ends or fails first.
bool ReadFully(int fd, void* data, std::size_t size);
// Opens one of the program's own files in a folder that others may reach, never following a link at
// the path's last place: an existing regular file is opened as it is (`flags`: the access mode,
// with O_TRUNC or O_APPEND if wanted); when nothing is there and `create` is set, a new file is
// made with O_EXCL and `mode`. A link (errno ELOOP), a folder, a pipe or a device is refused.
// Returns the descriptor (close-on-exec) or -1.
int OpenOwnFile(const std::string& path, int flags, bool create, unsigned mode = 0644);

// True when size bytes were read at offset (the file position is not moved).
bool PReadFully(int fd, void* data, std::size_t size, off_t offset);

}  // namespace orvex
