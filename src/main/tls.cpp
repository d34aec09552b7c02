#include "main/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>

#include "main/texts.h"
#include "platform/registry.h"

namespace lr {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2: ECDHE key exchange (forward secret) with an AEAD cipher, in the
// server's order. No finite-field DHE, whose parameters would need care of
// their own. TLS 1.3's suites are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

// The first fault OpenSSL queued (the cause; later ones are its callers'),
// as "<library>: <reason>"; the queue is emptied.
std::string LibraryReason() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "unknown error";
  const char* lib = ERR_lib_error_string(first);
  const char* reason = ERR_reason_error_string(first);
  if (reason == nullptr) {
    char buf[256];
    ERR_error_string_n(first, buf, sizeof buf);
    return buf;
  }
  return lib == nullptr ? std::string(reason) : Join({lib, ": ", reason});
}

// The key must be stored unencrypted: a pass phrase is never asked for (the
// library would prompt on the console and wait).
int NoPassphrase(char*, int, int, void*) { return 0; }

// "TLS_CERT_FILE \"<path>\": "
std::string FileLabel(std::string_view value, const std::string& path) {
  return Join({value, texts::kTlsFileOpen, path, texts::kTlsFileClose});
}

struct FileValue {
  std::string path;  // empty: not set
  std::optional<std::string> error;
};

std::string ValueFault(std::string_view value, std::string_view cause) {
  return Join({value, texts::kTlsValueSeparator, texts::kGetValueFailed, cause});
}

// A path value: REG_SZ as stored, REG_EXPAND_SZ with its references
// expanded. A missing key or value, or an empty one, is not set; a key that
// cannot be opened at all (a console without the rights to the service's
// key) leaves TLS off as well.
FileValue ReadFileValue(std::string_view value) {
  const platform::RegistryRead r = platform::ReadRegistryValue(texts::kServiceKeyPath, value);
  using Fault = platform::RegistryRead::Fault;
  if (r.fault == Fault::kOpenKey) return {};
  if (r.fault == Fault::kReadValue) {
    if (r.not_found) return {};
    return {"", ValueFault(value, r.error)};
  }
  if (r.type == platform::kRegSz) return {r.text, std::nullopt};
  if (r.type == platform::kRegExpandSz) {
    return {platform::ExpandEnvironmentReferences(r.text), std::nullopt};
  }
  return {"", ValueFault(value, texts::kUnexpectedValueType)};
}

}  // namespace

TlsSettingsRead ReadTlsSettings() {
  TlsSettingsRead out;
  const FileValue cert = ReadFileValue(texts::kTlsCertValue);
  if (cert.error) return {{}, cert.error};
  const FileValue key = ReadFileValue(texts::kTlsKeyValue);
  if (key.error) return {{}, key.error};

  const platform::RegistryRead only =
      platform::ReadRegistryValue(texts::kServiceKeyPath, texts::kTlsOnlyValue);
  using Fault = platform::RegistryRead::Fault;
  if (only.fault == Fault::kReadValue && !only.not_found) {
    return {{}, ValueFault(texts::kTlsOnlyValue, only.error)};
  }
  if (only.fault == Fault::kNone) {
    if (only.type != platform::kRegDword || !only.dword) {
      return {{}, ValueFault(texts::kTlsOnlyValue, texts::kUnexpectedValueType)};
    }
    if (*only.dword > 1) {
      return {{}, Join({texts::kTlsOnlyNotZeroOrOne, std::to_string(*only.dword)})};
    }
    out.settings.only = *only.dword == 1;
  }

  if (!cert.path.empty() && key.path.empty()) {
    return {
        {},
        Join({texts::kTlsCertValue, texts::kTlsSetWithout, texts::kTlsKeyValue, texts::kTlsIsNot})};
  }
  if (cert.path.empty() && !key.path.empty()) {
    return {
        {},
        Join({texts::kTlsKeyValue, texts::kTlsSetWithout, texts::kTlsCertValue, texts::kTlsIsNot})};
  }
  // Turning plain HTTP away with nothing else to serve would leave the
  // relay deaf: a half-made setting like the ones above.
  if (cert.path.empty() && out.settings.only) return {{}, std::string(texts::kTlsOnlyWithoutFiles)};
  out.settings.cert_file = cert.path;
  out.settings.key_file = key.path;
  return out;
}

TlsSetup MakeTlsServerConfig(const TlsSettings& settings) {
  if (!settings.enabled()) return {};
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  auto fail = [](std::string text) { return TlsSetup{std::nullopt, std::move(text)}; };

  // No renegotiation either way (a client's is refused by default).
  SSL_CTX_set_options(h, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                             SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(h, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(h, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(h, kTls13Suites) != 1 || SSL_CTX_set1_groups_list(h, kGroups) != 1) {
    return fail(Join({texts::kTlsSetupFailed, LibraryReason()}));
  }
  SSL_CTX_set_default_passwd_cb(h, NoPassphrase);

  const std::string cert_label = FileLabel(texts::kTlsCertValue, settings.cert_file);
  const std::string key_label = FileLabel(texts::kTlsKeyValue, settings.key_file);
  if (SSL_CTX_use_certificate_chain_file(h, settings.cert_file.c_str()) != 1) {
    return fail(cert_label + LibraryReason());
  }
  X509* leaf = SSL_CTX_get0_certificate(h);
  if (leaf == nullptr) return fail(cert_label + std::string(texts::kTlsNoCertificate));
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    std::string since;
    if (BIO* mem = BIO_new(BIO_s_mem())) {
      ASN1_TIME_print(mem, X509_get0_notAfter(leaf));
      char* data = nullptr;
      const long n = BIO_get_mem_data(mem, &data);
      if (n > 0) since.assign(data, static_cast<size_t>(n));
      BIO_free(mem);
    }
    std::string text = cert_label + X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED);
    if (!since.empty()) text += Join({texts::kTlsExpiredSince, since});
    return fail(std::move(text));
  }
  // The key is read and matched against the leaf here rather than by the
  // context, which files a key of another type than the certificate's
  // beside it and then reports no mismatch, only a missing certificate.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(nullptr, EVP_PKEY_free);
  if (BIO* in = BIO_new_file(settings.key_file.c_str(), "r")) {
    pkey.reset(PEM_read_bio_PrivateKey(in, nullptr, NoPassphrase, nullptr));
    BIO_free(in);
  }
  if (!pkey) return fail(key_label + LibraryReason());
  if (X509_check_private_key(leaf, pkey.get()) != 1 || SSL_CTX_use_PrivateKey(h, pkey.get()) != 1 ||
      SSL_CTX_check_private_key(h) != 1) {
    return fail(Join({texts::kTlsKeyValue, texts::kTlsFileOpen, settings.key_file, "\"",
                      texts::kTlsKeyMismatch, texts::kTlsCertValue, texts::kTlsFileOpen,
                      settings.cert_file, texts::kTlsFileClose, LibraryReason()}));
  }
  return {TlsServerConfig{std::move(ctx), settings.only}, std::nullopt};
}

TlsSetup LoadTlsFromRegistry() {
  TlsSettingsRead read = ReadTlsSettings();
  if (read.error) return {std::nullopt, std::move(read.error)};
  return MakeTlsServerConfig(read.settings);
}

}  // namespace lr
