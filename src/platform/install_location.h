// Where the installed service's program lives.
//
// Windows: the service runs as LocalSystem, so its program must sit where
// only administrators can change it. The installer copies the running
// program to %ProgramFiles%\LedgerRelay\ledger-relay.exe (the folder keeps
// the ACL it inherits from Program Files) and registers that copy; a
// folder made elsewhere, say directly under C:\, would let any local user
// replace the program, or drop a DLL beside it, and run code as SYSTEM.
// POSIX: nothing is copied; the running program's own path is used.
#pragma once

#include <optional>
#include <string>

namespace lr::platform {

// True when the running program sits on a network drive (a mapped drive
// letter or a UNC path): a service cannot be started from there.
bool RunsFromNetworkDrive();

struct InstalledProgram {
  std::string path;                  // the program the service is to run
  std::optional<std::string> error;  // the copy failed; path names the target
  bool busy = false;                 // with error: the target was in use, and may not be shortly
};

// Windows: copies the running program to the install folder, unless it
// already runs from there, and returns the copy's full path. POSIX: the
// running program's full path (empty if the system cannot tell).
InstalledProgram InstallProgramCopy();

}  // namespace lr::platform
