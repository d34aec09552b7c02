// Facts about the running process.
#pragma once

#include <cstdint>
#include <string>

namespace lr::platform {

uint32_t CurrentProcessId();

// The program path exactly as the process was invoked: the first element of
// its command line (Windows) or argv[0] (POSIX). Empty if it cannot be read.
std::string Argument0();

// The absolute path of the running executable file (GetModuleFileNameW on
// Windows, /proc/self/exe on POSIX); empty if the system cannot tell.
std::string ExecutablePath();

}  // namespace lr::platform
