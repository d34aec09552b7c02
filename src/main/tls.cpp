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

#include "base/format.h"
#include "main/texts.h"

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

// The first fault OpenSSL queued (the cause; later ones are its callers'),
// as "<library>: <reason>"; the queue is emptied.
std::string LibraryReason() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return std::string(texts::kTlsUnknownError);
  const char* lib = ERR_lib_error_string(first);
  const char* reason = ERR_reason_error_string(first);
  if (reason == nullptr) {
    char buf[256];
    ERR_error_string_n(first, buf, sizeof buf);
    return buf;
  }
  return lib == nullptr ? std::string(reason) : Format(texts::kTlsLibraryReason, {lib, reason});
}

// The key must be stored unencrypted: a pass phrase is never asked for (the
// library would prompt on the console and wait).
int NoPassphrase(char*, int, int, void*) { return 0; }

// "TLS_CERT_FILE \"<path>\": <reason>"
std::string FileFault(std::string_view value, const std::string& path, std::string_view reason) {
  return Format(texts::kTlsFileFault, {value, path, reason});
}

}  // namespace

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
    return fail(Format(texts::kTlsSetupFailed, {LibraryReason()}));
  }
  SSL_CTX_set_default_passwd_cb(h, NoPassphrase);
  // No session is resumed: no session tickets, whose key would live as long
  // as the process and unlock every session sealed under it, and no session
  // cache, through which TLS 1.3 would still hand out stateful tickets. ERP
  // clients keep their connections alive, so a full handshake per
  // connection costs little.
  SSL_CTX_set_options(h, SSL_OP_NO_TICKET);
  if (SSL_CTX_set_num_tickets(h, 0) != 1)
    return fail(Format(texts::kTlsSetupFailed, {LibraryReason()}));
  SSL_CTX_set_session_cache_mode(h, SSL_SESS_CACHE_OFF);

  const std::string& cert = settings.certFile;
  if (SSL_CTX_use_certificate_chain_file(h, cert.c_str()) != 1) {
    return fail(FileFault(texts::kTlsCertValue, cert, LibraryReason()));
  }
  X509* leaf = SSL_CTX_get0_certificate(h);
  if (leaf == nullptr) return fail(FileFault(texts::kTlsCertValue, cert, texts::kTlsNoCertificate));
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    std::string since;
    if (BIO* mem = BIO_new(BIO_s_mem())) {
      ASN1_TIME_print(mem, X509_get0_notAfter(leaf));
      char* data = nullptr;
      const long n = BIO_get_mem_data(mem, &data);
      if (n > 0) since.assign(data, static_cast<size_t>(n));
      BIO_free(mem);
    }
    const char* expired = X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED);
    if (since.empty()) return fail(FileFault(texts::kTlsCertValue, cert, expired));
    return fail(Format(texts::kTlsExpiredSince, {texts::kTlsCertValue, cert, expired, since}));
  }
  // The key is read and matched against the leaf here rather than by the
  // context, which files a key of another type than the certificate's
  // beside it and then reports no mismatch, only a missing certificate.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(nullptr, EVP_PKEY_free);
  if (BIO* in = BIO_new_file(settings.keyFile.c_str(), "r")) {
    pkey.reset(PEM_read_bio_PrivateKey(in, nullptr, NoPassphrase, nullptr));
    BIO_free(in);
  }
  if (!pkey) return fail(FileFault(texts::kTlsKeyValue, settings.keyFile, LibraryReason()));
  if (X509_check_private_key(leaf, pkey.get()) != 1 || SSL_CTX_use_PrivateKey(h, pkey.get()) != 1 ||
      SSL_CTX_check_private_key(h) != 1) {
    return fail(Format(texts::kTlsKeyMismatch, {texts::kTlsKeyValue, settings.keyFile,
                                                texts::kTlsCertValue, cert, LibraryReason()}));
  }
  return {ServerTls{std::move(ctx), settings.only}, std::nullopt};
}

}  // namespace lr
