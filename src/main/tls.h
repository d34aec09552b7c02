// HTTPS on the relay's port, opt-in: the server's TLS context made from the
// settings (main/settings.h reads them).
#pragma once

#include <optional>
#include <string>

#include "main/settings.h"
#include "server/server.h"

namespace lr {

struct TlsSetup {
  std::optional<ServerTls> config;   // nullopt: TLS off
  std::optional<std::string> error;  // names the setting or file and the library's reason
};

// Builds the server's context from the settings: TLS 1.2 and 1.3,
// forward-secret AEAD suites in the server's order, no compression, no
// renegotiation. Refuses an unreadable file, a bad PEM, a key that does not
// match the certificate and an expired leaf.
TlsSetup MakeTlsServerConfig(const TlsSettings& settings);

}  // namespace lr
