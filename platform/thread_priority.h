// The installer's heavy local work (decoding the archive, hashing files, writing what it unpacks)
// yields to the user's own programs: the threads that do it run at a lower CPU priority (nice) and
// at the lowest best-effort I/O priority. Both are properties of a Linux thread, and a thread starts
// with its creator's, so a thread lowered before it starts a library's workers lowers those too.
// When the machine is otherwise idle neither costs anything: the scheduler only weighs them when
// two threads want the same core or disk.
#pragma once

#include <functional>

namespace orvex {

// The nice value the background threads take, unless the thread is already nicer.
inline constexpr int kBackgroundNice = 10;
// The best-effort class's lowest level (0 is the highest, 7 the lowest).
inline constexpr int kBackgroundIoLevel = 7;

// Lowers the calling thread for good: nice to at least kBackgroundNice, and the best-effort I/O
// class at kBackgroundIoLevel unless the thread is in the idle class already. An unprivileged
// thread cannot raise its priority again, so this is for threads that do background work only.
// A refusal (a container's seccomp policy, say) leaves the thread as it was, with one line on
// standard error per process and kind.
void LowerThisThreadPriority();

// Runs body on a new thread lowered as above and returns once it has ended, so that the caller's
// own priority is untouched. Without a thread to spare it runs body on the caller, unlowered.
void RunAtBackgroundPriority(const std::function<void()>& body);

// The calling thread's nice value and raw I/O priority (ioprio_get: class << 13 | level; class 0
// means "derived from nice"), for logs and tests. The I/O priority is -1 when it cannot be read.
int ThisThreadNice();
int ThisThreadIoPriority();

}  // namespace orvex
