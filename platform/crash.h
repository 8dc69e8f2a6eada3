// The handler of last resort: a fatal signal writes the crash record "Orvex.dmp" into the current
// folder (the program's) when allowed, or into the user's state folder when it is not or the current
// folder takes no new file, and ends the process quietly (no core, no message).
#pragma once

namespace orvex {

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate stack, and
// gives every thread started from then on (by any library) an alternate stack of its own, so that a
// stack overflow on a worker leaves a record too. Call once, first thing at start-up.
void InstallCrashHandler();

// Gives the calling thread an alternate signal stack for the rest of its life unless it has one.
void EnsureThreadAltStack();
// From now on each new thread runs EnsureThreadAltStack() before its own start routine.
void EnableThreadAltStacks();

// Writes the record for signal sig (fault address addr) with async-signal-safe calls only; returns 1,
// meaning "the process ends now".
int WriteCrashDump(int sig, const void* addr);

// Whether the record may go into the current folder (the program's) at all; when not, it goes to
// the fallback folder. On by default.
void SetCrashRecordInCurrentFolder(bool allowed);

// The folder (ending with '/') the record goes to when the current folder takes no new file; made at
// crash time. InstallCrashHandler sets the user's state folder; null or "" means no fallback.
void SetCrashRecordFallback(const char* folder);

}  // namespace orvex
