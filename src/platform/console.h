// The command line and the standard streams, as the rest of the program
// expects them: UTF-8 text, and LF line ends.
//
// Windows: the arguments come from the UTF-16 command line (the C runtime's
// argv is in the ANSI code page, which loses every character outside it).
// A standard stream that is a console is written through WriteConsoleW, so
// that any console code page shows the text right; one that is a file or a
// pipe gets the bytes unchanged, in binary mode, so a captured log equals
// the Linux build's byte for byte. POSIX: argv as given, streams unchanged.
#pragma once

#include <string>
#include <vector>

namespace lr::platform {

// The command line's arguments in UTF-8; argument 0 is the program path.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Installs the standard streams' writer (base/log.h). Called once at start,
// before any thread writes.
void SetUpStandardStreams();

// Console mode: a mouse selection in the console (QuickEdit) would suspend
// every write to it, and with it every request that logs. Turned off.
void DisableQuickEdit();

}  // namespace lr::platform
