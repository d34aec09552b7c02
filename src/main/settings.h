// Every value the program reads under the service's registry key, read once
// at start and handed on as parameters: the key every POST must present (in
// service mode; console mode takes it from the command line) and the three
// HTTPS values. Nothing else reads the registry while the relay serves.
//
// HTTPS is opt-in: TLS_CERT_FILE (the PEM certificate chain, leaf first) and
// TLS_KEY_FILE (its unencrypted PEM private key), REG_SZ or REG_EXPAND_SZ,
// and TLS_ONLY (REG_DWORD, 1 turns plain HTTP away). With neither file value
// set the server is plain HTTP only, as it always was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lr {

struct RegistryText {
  std::string text;
  std::optional<std::string> error;
};

// Reads a REG_SZ or REG_EXPAND_SZ value (as stored, not expanded) under
// HKEY_LOCAL_MACHINE. Errors: "failed to open registry key: <cause>",
// "failed to get registry value: <cause>", the cause of a value of another
// type being "unexpected key value type".
RegistryText ReadRegistryText(std::string_view registryKey, std::string_view valueName);

struct TlsSettings {
  std::string certFile;  // environment references expanded
  std::string keyFile;
  bool only = false;  // TLS_ONLY = 1
  bool enabled() const { return !certFile.empty(); }
};

struct TlsSettingsRead {
  TlsSettings settings;
  std::optional<std::string> error;  // a bad or half-made setting: fatal at start
  // The error is that the values could not be read at all (the key exists
  // but cannot be opened, or a value cannot be read), not that they were
  // read and found wrong. A console run, often without the rights to the
  // service's key, then serves plain HTTP and says why; the service stops.
  bool unreadable = false;
};

// Reads the three HTTPS values. No service key, or no file value, is TLS
// off without an error.
TlsSettingsRead ReadTlsSettings();

struct ServiceSettings {
  // LEDGER_RELAY_KEY, used exactly as stored (the service does not trim);
  // empty when not read.
  std::string key;
  std::optional<std::string> keyError;  // fatal at once
  TlsSettingsRead tls;                   // its error is fatal once the log runs
};

// Reads every value once: the key when with_key (service mode), and the
// HTTPS values always.
ServiceSettings ReadServiceSettings(bool withKey);

}  // namespace lr
