// Per-user folders for what the program writes for itself, so that a read-only program folder
// (a package under /usr, a mounted image) and a shared temporary folder are never written.
#pragma once

#include <string>

namespace orvex {

// A folder only this user can enter, ending with '/': $XDG_RUNTIME_DIR when it is an absolute folder
// owned by the user with no access for others, else a folder made once per process with mkdtemp
// under TempDirectory(). Empty when neither exists.
std::string PrivateRuntimeFolder();

// Removes the folder PrivateRuntimeFolder made, when it made one and it is empty again, so that a
// run without a runtime folder leaves nothing in the temporary directory.
void ReleasePrivateRuntimeFolder();

// The user's state folder for this program: $XDG_STATE_HOME/orvex/ when that variable is absolute,
// else ~/.local/state/orvex/. Not created here.
std::string StateFolder();

}  // namespace orvex
