// Command-line dispatch, console mode and the start-up of process-wide values.
#pragma once

#include <string>
#include <vector>

namespace lr {

// Builds the start-up tables and compiled patterns every request shares.
// Called once, before the HTTP server starts.
void InitProcessTables();

// Dispatches on the command line (argument 0 is the program path). Returns
// the exit status; console mode never returns, and fatal paths exit with 1.
int RunEntry(const std::vector<std::string>& args);

// Console mode's server run with the key from the command line: starts the
// server and blocks for ever.
[[noreturn]] void RunConsole(std::string key);

}  // namespace lr
