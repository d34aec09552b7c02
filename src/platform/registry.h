// Text values under HKEY_LOCAL_MACHINE.
//
// Windows: the real registry. POSIX: a stand-in kept in files under the
// directory named by LR_REGISTRY_DIR (see posix/standin.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lr::platform {

// Value types, as Windows numbers them.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

struct RegistryRead {
  enum class Fault { kNone, kOpenKey, kReadValue };
  Fault fault = Fault::kNone;
  std::string error;  // the system's text when fault is set
  // With a fault: the key or the value does not exist (as opposed to a
  // refusal or another failure of the system).
  bool notFound = false;
  uint32_t type = 0;  // the value's type when fault is kNone
  // For kRegSz and kRegExpandSz: the stored text in UTF-8, up to its first
  // NUL, environment references left as they are. Empty for other types.
  std::string text;
  // For kRegDword stored in its four bytes: the number. Absent otherwise.
  std::optional<uint32_t> dword;
  // The stored bytes as they are, whatever the type (Windows: text types in
  // UTF-16 with their NUL), for writing the value back unchanged.
  std::string data;
};

// Opens key_path under HKEY_LOCAL_MACHINE with KEY_READ, reads value_name
// and closes the key again, whatever the outcome.
RegistryRead ReadRegistryValue(std::string_view keyPath, std::string_view valueName);

// Expands the environment references (%NAME%) of a REG_EXPAND_SZ text the
// way Windows does: a name that is not set stays as written, "%" and all.
std::string ExpandEnvironmentReferences(std::string_view text);

// Stores text as a REG_SZ value under key_path (created if missing) so that
// only SYSTEM and the Administrators group can read it: the key's DACL is
// replaced by a protected one granting those two full control before the
// value is written. The text never leaves this process on a command line.
// Returns the system's error text on failure.
std::optional<std::string> StoreProtectedRegistryText(std::string_view keyPath,
                                                      std::string_view valueName,
                                                      std::string_view text);

// Stores a value of any type with its bytes as ReadRegistryValue gave them
// in RegistryRead::data, under the same protection as
// StoreProtectedRegistryText. Returns the system's error text on failure.
std::optional<std::string> StoreProtectedRegistryValue(std::string_view keyPath,
                                                       std::string_view valueName, uint32_t type,
                                                       std::string_view data);

// Where event sources of the Application log are registered, under
// HKEY_LOCAL_MACHINE; a source is the subkey of its name.
inline constexpr std::string_view kEventSourcesKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// Registers an event source of the Application log whose messages come from
// the message table of message_file (an executable's full path):
// EventMessageFile = message_file (REG_EXPAND_SZ) and TypesSupported = 7
// (error, warning, information) under kEventSourcesKey\<source>, created if
// missing. Returns the system's error text on failure.
std::optional<std::string> RegisterEventLogSource(std::string_view source,
                                                  std::string_view messageFile);

// Removes that source's key with its values; a source that is not there is
// no error. Returns the system's error text on failure.
std::optional<std::string> RemoveEventLogSource(std::string_view source);

}  // namespace lr::platform
