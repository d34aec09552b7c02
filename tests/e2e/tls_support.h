// HTTPS for end-to-end tests: a test CA and certificates made at test time
// (nothing secret lives in the repository), the registry stand-in's TLS
// values, and the outside clients (curl, Python's ssl, openssl s_client).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"

namespace lr::test {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Certificates made once per test program: a CA, the server's RSA chain
// (leaf, then CA) for localhost and 127.0.0.1 with its key, another key that
// matches nothing, an expired leaf with its key, and a key under a pass
// phrase.
struct TestPki {
  std::string ca;              // the CA's certificate (what clients trust)
  std::string chain, key;      // the server's chain and key
  std::string other_key;       // an RSA key of no certificate here
  std::string other_type_key;  // an EC key, where the certificate's is RSA
  std::string expired, expired_key;
  std::string encrypted_key;  // the server's key under a pass phrase
};
const TestPki& Pki();

// Writes a value of the registry stand-in under the service's key: its type
// name and its bytes.
void WriteRegistryValue(const std::string& registry_dir, std::string_view name,
                        std::string_view type, std::string_view bytes);
// A REG_DWORD's four little-endian bytes.
std::string DwordBytes(uint32_t v);
// The service's key with TLS_CERT_FILE and TLS_KEY_FILE set (REG_SZ) and,
// when only is set, TLS_ONLY.
void WriteTlsValues(const std::string& registry_dir, std::string_view cert, std::string_view key,
                    bool only = false);

// Starts "ledger-relay secret debug" with LR_REGISTRY_DIR and waits for its
// port.
Child StartRelayWithRegistry(const std::string& registry_dir,
                             std::vector<std::string> extra_env = {});

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
};
// Runs argv (no shell), standard input empty.
CommandResult RunCommand(const std::vector<std::string>& argv);

// One exchange with curl: "<status code>\n<content type>\n<body>". scheme is
// "http" or "https" (the test CA trusted, host localhost).
std::string CurlVerdict(std::string_view scheme, std::string_view method, std::string_view path,
                        std::string_view body, std::string_view authorization);
// The same through Python's http.client over ssl (a CA-verifying context),
// in the same shape.
std::string PythonHttpsVerdict(std::string_view method, std::string_view path,
                               std::string_view body, std::string_view authorization);

// Two TLS connections to the relay through OpenSSL's client API, each
// making one request (so that TLS 1.3 tickets, sent after the handshake,
// arrive): whether the first connection's session came with a ticket, and
// whether the second, offering that session, resumed it. version is
// TLS1_2_VERSION or TLS1_3_VERSION.
struct Resumption {
  std::string error;  // empty when both connections were served
  bool ticket = false;
  bool resumed = false;
};
Resumption TryResumption(int version);

}  // namespace lr::test
