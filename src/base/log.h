// The process-wide logger and the plain console writer.
//
// Log lines go to standard error as "YYYY/MM/DD HH:MM:SS message\n" in local
// time. Console lines go to standard output without a time stamp. Every call
// writes its line whole, even when many threads write at once.
#pragma once

#include <string_view>

namespace lr {

// Writes one log line; a line end is added unless the message ends in one.
void LogLine(std::string_view message);

// Writes one log line and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view message);

// Writes text to standard output exactly as given, in one piece, and flushes.
// A failure to write is ignored.
void WriteStdout(std::string_view text);

}  // namespace lr
