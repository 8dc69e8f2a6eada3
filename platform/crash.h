// The handler of last resort: a fatal signal writes the crash record "Orvex.dmp" into the current
// folder and ends the process quietly (no core, no message).
#pragma once

namespace orvex {

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate stack.
// Call once, first thing at start-up.
void InstallCrashHandler();

// Writes the record for signal sig (fault address addr) with async-signal-safe calls only; returns 1
// like the original filter, meaning "the process ends now".
int WriteCrashDump(int sig, const void* addr);

}  // namespace orvex
