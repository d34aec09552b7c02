// Files for the service's request log: its folder, files only SYSTEM and
// Administrators may read (the lines carry business data), and the local
// clock.
//
// Windows: %ProgramData%\LedgerRelay\logs, with a protected DACL granting
// SYSTEM and Administrators full control and nobody else anything. POSIX (a
// test stand-in, see posix/standin.h): the folder named by LR_LOG_DIR,
// mode 0700, files 0600.
//
// Every function is safe to call from any thread; an AppendFile is used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lr::platform {

// The folder of the request log, or "" when there is none (POSIX: LR_LOG_DIR
// unset or empty; Windows: the system cannot name ProgramData).
std::string RequestLogFolder();

// Joins a folder and a file name with the platform's separator.
std::string JoinPath(std::string_view folder, std::string_view name);

// Creates the folder, and any missing parent with the default security,
// restricted to SYSTEM and Administrators; an existing folder has its DACL
// (POSIX: its mode) replaced by that restriction. Returns the system's error
// text on failure.
std::optional<std::string> CreateProtectedFolder(const std::string& path);

// A file opened for appending. Append writes all of the bytes at the end or
// fails; Size is the file's length (the bytes before opening included).
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual bool Append(std::string_view bytes) = 0;
  virtual uint64_t Size() const = 0;
};

// Opens path for appending, creating it with the same restriction as the
// folder; an existing file gets that restriction too. Others may read,
// rename and delete it meanwhile. nullptr on failure, with the system's
// error text in *error.
std::unique_ptr<AppendFile> OpenProtectedAppend(const std::string& path, std::string* error);

// Renames from to to, replacing to if it exists. False on failure.
bool RenameReplacing(const std::string& from, const std::string& to);

// Removes the file; true when it is gone afterwards (or was never there).
bool RemoveFileIfPresent(const std::string& path);

// The local calendar time of t. False when the system cannot convert it.
bool LocalCalendarTime(std::time_t t, std::tm& out);

}  // namespace lr::platform
