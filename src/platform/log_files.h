// Files for the service's request log and the folders of its data: folders
// and files only SYSTEM and Administrators may reach (the lines carry
// business data, the tls folder a private key), and the local clock.
//
// Windows: %ProgramData%\LedgerRelay with logs and tls beneath, owned by
// Administrators, with a protected DACL granting SYSTEM and Administrators
// full control and nobody else anything. POSIX (a test stand-in, see
// posix/standin.h): the folder named by LR_LOG_DIR and its parent, mode
// 0700, files 0600.
//
// The service runs as SYSTEM and writes, renames and deletes by name in
// these folders, so a folder that another user made, or a link placed where
// a folder or file should be, would let that user aim those writes at any
// file of the machine. Everything here therefore checks before it trusts:
// no link, junction or other reparse point anywhere on a path (POSIX:
// O_NOFOLLOW and O_DIRECTORY on every step), folders owned by
// Administrators, SYSTEM, TrustedInstaller or the account running the
// program (POSIX: that account or root), log files that are regular files
// with one name.
//
// Every function is safe to call from any thread; a LogFolder and an
// AppendFile are used by one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lr::platform {

// The folder of the request log, or "" when there is none (POSIX: LR_LOG_DIR
// unset or empty; Windows: the system cannot name ProgramData).
std::string RequestLogFolder();

// The service's data folders, the first holding the others: Windows
// %ProgramData%\LedgerRelay, its logs and its tls; POSIX the parent of
// LR_LOG_DIR, LR_LOG_DIR itself and a tls beside it. Empty when there are
// none.
std::vector<std::string> ServiceDataFolders();

// Joins a folder and a file name with the platform's separator.
std::string JoinPath(std::string_view folder, std::string_view name);

// Why a folder or file cannot be trusted.
struct Distrust {
  enum class Kind {
    kLink,         // a link, junction or other reparse point
    kOwner,        // owned by an account that is not trusted
    kOthersWrite,  // POSIX: others may write, and it is not ours to change
    kNotPlain,     // not a folder, or not a regular file with one name
  };
  Kind kind = Kind::kLink;
  std::string path;   // the folder or file concerned
  std::string owner;  // kOwner: the owner's account name (or SID, or uid)
};

// The operator-facing description: "C:\ProgramData\LedgerRelay is a link
// or junction", "... is owned by DESKTOP-1\ana".
std::string DescribeDistrust(const Distrust& d);

// Checks path, and every folder above it for links, without changing
// anything. A path that does not exist is not refused; its parents are.
// The owner is checked below the system's data root only (ProgramData),
// since the folders above belong to the system.
std::optional<Distrust> CheckServiceFolder(const std::string& path);

// What an open, or the securing of a folder, that failed met.
struct LogFileFault {
  std::string error;                 // the system's text, or DescribeDistrust's
  std::optional<Distrust> distrust;  // set when the path cannot be trusted
};

// Creates the folder (its parent must exist) owned by Administrators with
// the protected DACL; an existing one is checked on the handle that changes
// it (no link, a trusted owner) and then gets that owner and DACL (POSIX:
// mode 0700). A folder that someone else made between CheckServiceFolder
// and this call is refused here, with distrust set.
std::optional<LogFileFault> SecureServiceFolder(const std::string& path);

// A file opened for appending. Append writes all of the bytes at the end or
// none: after a short write (a full disk) the file is cut back to where it
// was. If even that cut fails, every later Append first retries the cut and
// fails while it cannot, so that no line is ever appended to a partial one.
// Size is the file's length (the bytes before opening included).
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual bool Append(std::string_view bytes) = 0;
  virtual uint64_t Size() const = 0;
};

enum class RenameOutcome { kDone, kNoSource, kFailed };

// A folder opened after its checks, held so that it cannot be swapped for
// another while it is in use (Windows: no delete sharing; POSIX: a
// descriptor every operation is relative to). Names are plain file names.
class LogFolder {
 public:
  virtual ~LogFolder() = default;
  // Opens name for appending, creating it restricted like the folder; an
  // existing file gets that restriction too. Others may read, rename and
  // delete it meanwhile. A link, a hard-linked file or anything but a
  // regular file is refused with fault->distrust set. nullptr on failure.
  virtual std::unique_ptr<AppendFile> OpenAppend(std::string_view name, LogFileFault* fault) = 0;
  // Renames from to to, replacing to if it exists.
  virtual RenameOutcome Rename(std::string_view from, std::string_view to) = 0;
  virtual bool Exists(std::string_view name) = 0;
  // True when the file is gone afterwards (or was never there).
  virtual bool Remove(std::string_view name) = 0;
  virtual std::string PathOf(std::string_view name) const = 0;
};

// Opens the folder for the request log, creating it (and missing parents)
// as SecureServiceFolder does, after CheckServiceFolder's checks; an
// existing folder the program owns that others may write gets the
// restriction, one it does not own is refused. nullptr on failure, with
// fault->distrust set when the path cannot be trusted.
std::unique_ptr<LogFolder> OpenLogFolder(const std::string& path, LogFileFault* fault);

// The local calendar time of t. False when the system cannot convert it.
bool LocalCalendarTime(std::time_t t, std::tm& out);

}  // namespace lr::platform
