// Child processes a test starts (servers, the programs under test): started the same way, waited
// for with the same status reading, and none left running or unreaped when a test gives up on one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvex::test {

// Starts argv[0] (a path) with argv and env (the test's own environment when null): standard input
// from /dev/null, standard output and error into outputFile (appended to, or truncated first). The
// child is killed when the test process ends. -1 when it could not be started.
pid_t SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                 const std::string& outputFile, bool append);

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);

// A waitpid status as tests compare it: the exit code, or 128 + the signal that ended the child.
int ExitStatus(int waitStatus);

// The child's status once it has ended and been reaped; nullopt while it runs (or, with block,
// when waitpid fails).
std::optional<int> ReapChild(pid_t pid, bool block = false);

// Waits up to limit for the child to end: its status, or nullopt when it still runs.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds limit);

// As WaitChild, but a child still running at the limit is killed and reaped, and the answer is -1.
int WaitChildOrKill(pid_t pid, std::chrono::milliseconds limit);

// Sends sig, then waits as WaitChildOrKill.
int StopChild(pid_t pid, int sig, std::chrono::milliseconds limit);

// Runs a command line through bash with the test's environment (standard output to /dev/null when
// quiet): its status as ExitStatus gives it, or -1 when it could not start or did not end within the
// limit (it is killed then).
int RunShell(const std::string& command, int limitSeconds = 120, bool quiet = false);

// n bytes of a fixed pseudo-random sequence: the same seed gives the same bytes.
std::string RandomBytes(std::size_t n, unsigned seed);

}  // namespace orvex::test
