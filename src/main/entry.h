// Command-line dispatch and console mode.
#pragma once

#include <string>
#include <vector>

namespace lr {

// Dispatches on the command line (argument 0 is the program path). Returns
// the exit status; console mode never returns, and fatal paths exit with 1.
int RunEntry(const std::vector<std::string>& args);

// Console mode's server run with the key from the command line: starts the
// server, with the sync step trace on, and blocks for ever.
[[noreturn]] void RunConsole(std::string key);

}  // namespace lr
