// Whole-buffer reads and writes on a file descriptor: the loops every module needs around read(2),
// write(2) and pwrite(2), which may move fewer bytes than asked or be interrupted by a signal.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace orvex {

// True when all size bytes were written.
bool WriteFully(int fd, const void* data, std::size_t size);
// True when all size bytes were written at offset (the file position is not moved).
bool PWriteFully(int fd, const void* data, std::size_t size, off_t offset);
// True when size bytes were read; false when the file ends or fails first.
bool ReadFully(int fd, void* data, std::size_t size);
// True when size bytes were read at offset (the file position is not moved).
bool PReadFully(int fd, void* data, std::size_t size, off_t offset);

}  // namespace orvex
