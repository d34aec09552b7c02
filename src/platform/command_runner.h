// Running an external program by name with a list of arguments, waiting for
// it to end. No time limit.
//
// Windows: the name is one of the system's own tools ("sc", "reg", "cmd",
// "netsh", "powershell") and is started from the system directory, never
// through the search path (which looks in the executable's and the current
// directory first), with the system directory as its current directory; the
// command line is built by BuildWindowsCommandLine.
// POSIX: the name is looked up through PATH and the arguments become argv,
// so tests can put recording stand-ins for those tools first on PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lr::platform {

enum class ProgramOutput {
  kDiscard,   // standard input, output and error on the null device
  kStdout,    // standard output captured; input and error on the null device
  kCombined,  // standard output and error captured together into one buffer
};

struct ProgramRun {
  // Absent when the program started and ended with exit status 0; otherwise
  // "exit status N" (N in decimal), or the system's description of the
  // failure to start it.
  std::optional<std::string> error;
  std::string output;  // what was captured (empty for kDiscard)
};

ProgramRun RunProgram(std::string_view name, const std::vector<std::string>& args,
                      ProgramOutput mode);

}  // namespace lr::platform
