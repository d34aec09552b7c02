// HTTPS on the relay's port, opt-in.
//
// Three values under the service's key turn it on, read once at start in
// service and console mode alike: TLS_CERT_FILE (the PEM certificate chain,
// leaf first) and TLS_KEY_FILE (its unencrypted PEM private key), REG_SZ or
// REG_EXPAND_SZ, and TLS_ONLY (REG_DWORD, 1 turns plain HTTP away). With
// neither file value set the server is plain HTTP only, as it always was.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace lr {

struct TlsSettings {
  std::string cert_file;  // environment references expanded
  std::string key_file;
  bool only = false;  // TLS_ONLY = 1
  bool enabled() const { return !cert_file.empty(); }
};

struct TlsSettingsRead {
  TlsSettings settings;
  std::optional<std::string> error;  // a bad or half-made setting: fatal at start
};

// Reads the three values. No service key, or no file value, is TLS off.
TlsSettingsRead ReadTlsSettings();

// What the server serves with TLS on.
struct TlsServerConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  bool only = false;
};

struct TlsSetup {
  std::optional<TlsServerConfig> config;  // nullopt: TLS off
  std::optional<std::string> error;       // names the setting or file and the library's reason
};

// Builds the server's context from the settings: TLS 1.2 and 1.3,
// forward-secret AEAD suites in the server's order, no compression, no
// renegotiation. Refuses an unreadable file, a bad PEM, a key that does not
// match the certificate and an expired leaf.
TlsSetup MakeTlsServerConfig(const TlsSettings& settings);

// Both of the above: the settings in the registry, made ready to serve.
TlsSetup LoadTlsFromRegistry();

}  // namespace lr
