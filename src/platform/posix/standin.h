// The POSIX stand-ins for the Windows registry and service control manager.
// They exist so that the service host and the installer can be built, run
// and tested end to end on Linux; nothing here ships on Windows.
//
// Registry (LR_REGISTRY_DIR)
//   The directory named by LR_REGISTRY_DIR stands for HKEY_LOCAL_MACHINE. A
//   key path such as "SYSTEM\CurrentControlSet\Services\LedgerRelay" is the
//   directory of the same path below it ("\" becomes "/"); a value is a file
//   in that directory named after the value. The file holds the type name
//   ("REG_SZ", "REG_EXPAND_SZ", "REG_DWORD", "REG_BINARY", "REG_MULTI_SZ",
//   "REG_QWORD") on its first line and the stored bytes after that line
//   (UTF-8 for the text types; a NUL ends the text as on Windows). A missing
//   directory fails like a missing key (so does a path through a file where
//   a key above would be), a missing file like a missing value; without
//   LR_REGISTRY_DIR every key is missing. A file in place of the key's own
//   directory is a key that exists but cannot be opened, a directory in
//   place of a value's file a value that exists but cannot be read.
//   StoreProtectedRegistryText makes the key directory 0700 and the value
//   file 0600 before the text is in it, as the Windows version restricts
//   the key to SYSTEM and Administrators.
//
// Service manager (LR_SERVICE_MANAGER)
//   A process is "started by the manager" when LR_SERVICE_MANAGER names a
//   Unix stream socket on which a manager (a test) listens. RunService
//   connects to it and speaks a line protocol, one message per "\n"-ended
//   line, decimal numbers:
//     runner -> manager  "start <name>"              once, first
//     runner -> manager  "status <state> <accepts> <check point> <wait hint>
//                         <win32 exit code> <service-specific exit code>"
//                        one per report, the handler's with exit codes 0 0;
//                        after the handler returns, the stopped report
//                        (state 1) with the handler's exit code
//     manager -> runner  "control <code>"            a control request
//     runner -> manager  "ack <code>"                every control is
//                        answered with success, then handed to the handler
//   After the stopped report the runner closes the connection and RunService
//   returns. If the manager closes its end first, no further control
//   arrives and the handler runs on. Without LR_SERVICE_MANAGER, or when the
//   socket cannot be reached, RunService refuses at once, as Windows'
//   dispatcher does for a process started from a console.
//
// Request log folder (LR_LOG_DIR)
//   The directory named by LR_LOG_DIR stands for
//   %ProgramData%\LedgerRelay\logs: the service keeps its request log there
//   (the folder 0700, its files 0600). Unset or empty, there is no request
//   log.
//
// Event log (LR_EVENT_LOG)
//   The file named by LR_EVENT_LOG stands for the Application event log:
//   each event is one line, "Information", "Warning" or "Error", a blank and
//   the message. Without the variable no event is written.
//   RegisterEventLogSource writes the values EventMessageFile (REG_EXPAND_SZ)
//   and TypesSupported (REG_DWORD, four bytes little-endian) into the
//   registry stand-in, as Windows keeps them.
#pragma once

#include <string_view>

namespace lr::platform::standin {

inline constexpr const char* kRegistryDirEnv = "LR_REGISTRY_DIR";
inline constexpr const char* kServiceManagerEnv = "LR_SERVICE_MANAGER";
inline constexpr const char* kLogDirEnv = "LR_LOG_DIR";
inline constexpr const char* kEventLogEnv = "LR_EVENT_LOG";

inline constexpr std::string_view kEventInformation = "Information";
inline constexpr std::string_view kEventWarning = "Warning";
inline constexpr std::string_view kEventError = "Error";

inline constexpr std::string_view kNoRegistry = "no registry: LR_REGISTRY_DIR is not set";
inline constexpr std::string_view kNotStartedByManager =
    "the process was not started by a service manager (LR_SERVICE_MANAGER is not set)";
inline constexpr std::string_view kCannotReachManager = "cannot reach the service manager at ";
inline constexpr std::string_view kNoManagerToAsk = "the stand-in has no service manager to ask";

inline constexpr std::string_view kStartMessage = "start ";
inline constexpr std::string_view kStatusMessage = "status ";
inline constexpr std::string_view kControlMessage = "control ";
inline constexpr std::string_view kAckMessage = "ack ";

}  // namespace lr::platform::standin
