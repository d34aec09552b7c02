// The process-wide logger and the plain console writer.
//
// Log lines go to standard error as "YYYY/MM/DD HH:MM:SS message\n" in local
// time. Console lines go to standard output without a time stamp. Every call
// writes its line whole, even when many threads write at once.
//
// Two seams let the program add destinations without this module knowing
// the platform: log sinks (the Event Log, the request log) receive every log
// line, and the stream writer decides how bytes reach the two standard
// streams (a Windows console wants UTF-16 through WriteConsoleW).
#pragma once

#include <functional>
#include <string_view>

namespace lr {

enum class LogSeverity { kInfo, kWarning, kError };

// Writes one log line; a line end is added unless the message ends in one.
void LogLine(std::string_view message, LogSeverity severity = LogSeverity::kInfo);

// Writes one log line (severity kError) and ends the process with exit
// status 1.
[[noreturn]] void FatalLine(std::string_view message);

// Writes text to standard output exactly as given, in one piece, and flushes.
// A failure to write is ignored.
void WriteStdout(std::string_view text);

// A further destination for log lines. It receives the message without the
// time stamp and without a trailing line end, after the line has gone to
// standard error, on the logging thread. A sink must be quick, must not
// throw and must not log. Sinks are added at start, before any thread logs.
using LogSink = std::function<void(LogSeverity severity, std::string_view message)>;
void AddLogSink(LogSink sink);
// Removes every sink (tests).
void ClearLogSinks();

// How bytes reach the standard streams. The default writes them unchanged
// with fwrite and flushes. Set once at start, before any thread writes.
enum class StdStream { kOut, kErr };
using StreamWriter = void (*)(StdStream stream, std::string_view bytes);
void SetStreamWriter(StreamWriter writer);

}  // namespace lr
