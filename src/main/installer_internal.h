// The steps of installation and removal, exposed for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/install_location.h"
#include "platform/registry.h"

namespace lr {

// The clock of the stop wait; tests replace it so that the 15-second limit
// passes without waiting.
struct StopWaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
StopWaitClock SystemStopWaitClock();

// Asks the service to stop, waits up to 15 s (polling every 500 ms) while it
// still reports RUNNING or STOP_PENDING (its requests draining), then stops
// every other process of this executable.
void StopServiceProcess(const StopWaitClock& clock);

struct ServiceRunning {
  bool running = false;
  std::optional<std::string> error;  // the query run's error
};
// "sc query <serviceName>": whether its output holds "RUNNING" or
// "STOP_PENDING".
ServiceRunning IsServiceRunning(std::string_view serviceName);

// Forcibly stops every process named like this executable except this one.
void KillOtherExeInstances();

// The process name the stop step looks for: the base name of a Windows path
// ("\" and "/" separate, a drive or UNC volume and trailing separators are
// dropped, "" gives ".") without its extension.
std::string ProcessNameFromArg0(std::string_view arg0);

// The PowerShell command that stops the other processes of that name.
std::string StopOthersCommand(std::string_view processName, uint32_t ownPid);

// The arguments of the "sc create" run registering exePath. sc is run
// directly rather than through "cmd /C": cmd hands sc its command line with
// the quotes written as \", which sc reads as literal characters, so a path
// with blanks ("C:\Program Files\...") would be cut at its first blank.
std::vector<std::string> CreateArguments(std::string_view exePath);

// The program the service is registered with: on Windows the copy in
// %ProgramFiles%\LedgerRelay (error set when the copy failed), elsewhere the
// running executable's full path (argument 0 only if the system cannot tell).
// copyProgram is tried again every 250 ms for up to 5 s while the target is
// busy (a program that has just stopped may still hold it).
struct InstalledProgram {
  std::string path;
  std::optional<std::string> error;
};
InstalledProgram InstallProgram(const std::function<platform::InstalledProgram()>& copyProgram,
                                const StopWaitClock& clock);

// The refusal to print when one of the service's data folders (or a folder
// above) cannot be trusted: a link or junction, another owner.
std::optional<std::string> FolderRefusal(const std::vector<std::string>& folders);

// Creates the data folders or gives them their owner and protection, then
// checks them again as FolderRefusal does. The refusal to print when one
// could not be secured, or was made or replaced by someone else since the
// first check: the installation must not go on with a folder that another
// account holds above the service's private key.
std::optional<std::string> SecureServiceFolders(const std::vector<std::string>& folders);

// The HTTPS settings under the service's key, read before "sc delete"
// removes the key with them, and written back after "sc create" with their
// types and bytes as they were and the key's protection; prints the line
// saying they were kept.
struct KeptSetting {
  std::string_view name;
  platform::RegistryRead value;
};
struct KeptSettings {
  std::vector<KeptSetting> values;
  // Set when the key or a value is there but cannot be read: going on
  // would drop that setting (and TLS_ONLY with it) without a word.
  std::optional<std::string> refusal;
};
KeptSettings ReadKeptSettings();
void RestoreKeptSettings(const std::vector<KeptSetting>& kept);

}  // namespace lr
