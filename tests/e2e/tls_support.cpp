/*
 * Prepares certificates and settings for the relay's end-to-end TLS tests and runs the clients
 * that talk to it. Pki() makes the keys and certificates on first use, WriteTlsValues puts their
 * paths into a directory tree that stands in for the registry, and StartRelayWithRegistry starts
 * the relay on that tree, so the values are written first. The curl, Python and OpenSSL clients
 * then connect to port 14999. Outside programs go through RunCommand. Failures in setup throw,
 * while a failed client exchange comes back as text for the test to compare.
 */
#include "e2e/tls_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace lr::test {
namespace {

// Relative to the registry directory: the key is a directory and each of its values a file inside
// it.
constexpr std::string_view kServiceKey = "SYSTEM/CurrentControlSet/Services/LedgerRelay";

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check covers both steps, since a failed open leaves the stream failed and the write then
  // does nothing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void MustRun(const std::vector<std::string>& argv) {
  const CommandResult r = RunCommand(argv);
  if (r.status != 0) throw std::runtime_error("command failed: " + argv[0] + ": " + r.output);
}

// A self-signed leaf whose validity ended yesterday. The openssl program
// cannot back-date a certificate, so the library makes it.
void MakeExpired(const std::string& cert_path, const std::string& key_path) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("cannot make the expired certificate");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // Offsets are in seconds from now: valid from three days ago until one day ago. The start lies
  // in the past too, so expiry is the only thing wrong with the dates.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3 * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), -86400L);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer is the subject itself, and the key that signs below is the certificate's own.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // The signature covers every field set above, so signing comes last. X509_sign returns the
  // signature's length, and zero on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("cannot sign the expired certificate");
  }
  FILE* c = std::fopen(cert_path.c_str(), "wb");
  FILE* k = std::fopen(key_path.c_str(), "wb");
  if (c == nullptr || k == nullptr) throw std::runtime_error("cannot write the expired pair");
  PEM_write_X509(c, cert.get());
  PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(c);
  std::fclose(k);
}

TestPki MakePki() {
  // The returned paths point into this directory; a plain local would delete the files on return.
  static TempDir dir;  // lives as long as the program
  auto f = [&](std::string_view n) { return dir.File(n); };
  TestPki p;
  p.ca = f("ca.pem");
  p.chain = f("chain.pem");
  p.key = f("server.key");
  p.other_key = f("other.key");
  p.other_type_key = f("other-ec.key");
  p.expired = f("expired.pem");
  p.expired_key = f("expired.key");
  p.encrypted_key = f("encrypted.key");
  MustRun({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("ca.key"),
           "-out", p.ca, "-days", "3", "-subj", "/CN=LedgerRelay test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  MustRun({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p.key, "-out",
           f("server.csr"), "-subj", "/CN=localhost"});
  // The leaf's extensions come from this file, not from the request. The names cover both ways the
  // clients address the relay, localhost and 127.0.0.1.
  WriteFile(f("server.ext"),
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
            "basicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectKeyIdentifier=hash\n"
            "authorityKeyIdentifier=keyid\n");
  // Two days of validity keep the leaf within the CA's three.
  MustRun({"openssl", "x509", "-req", "-in", f("server.csr"), "-CA", p.ca, "-CAkey", f("ca.key"),
           "-set_serial", "2", "-days", "2", "-extfile", f("server.ext"), "-out", f("server.pem")});
  // The leaf goes first: OpenSSL takes the first certificate of a chain file as the server's own.
  WriteFile(p.chain, ReadFile(f("server.pem")) + ReadFile(p.ca));
  MustRun({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
           p.other_key});
  MustRun({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
           p.other_type_key});
  // The same key as the server's, encrypted, so the pass phrase is the only difference from a
  // working setup.
  MustRun({"openssl", "pkey", "-in", p.key, "-aes256", "-passout", "pass:not-asked", "-out",
           p.encrypted_key});
  MakeExpired(p.expired, p.expired_key);
  return p;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/lr-tls-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

const TestPki& Pki() {
  // Built on the first call and shared afterwards. If MakePki throws, nothing is kept and the next
  // call tries again.
  static const TestPki pki = MakePki();
  return pki;
}

void WriteRegistryValue(const std::string& registry_dir, std::string_view name,
                        std::string_view type, std::string_view bytes) {
  const std::string dir = registry_dir + "/" + std::string(kServiceKey);
  std::filesystem::create_directories(dir);
  // The type name, a newline, then the raw bytes: a REG_DWORD of 1 is "REG_DWORD\n" followed by 01
  // 00 00 00.
  WriteFile(dir + "/" + std::string(name), std::string(type) + "\n" + std::string(bytes));
}

std::string DwordBytes(uint32_t v) {
  std::string b(4, '\0');
  // Lowest byte first: 256 becomes 00 01 00 00.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

void WriteTlsValues(const std::string& registry_dir, std::string_view cert, std::string_view key,
                    bool only) {
  WriteRegistryValue(registry_dir, "TLS_CERT_FILE", "REG_SZ", cert);
  WriteRegistryValue(registry_dir, "TLS_KEY_FILE", "REG_SZ", key);
  // Without only, a TLS_ONLY value already in the directory stays as it is.
  if (only) WriteRegistryValue(registry_dir, "TLS_ONLY", "REG_DWORD", DwordBytes(1));
}

Child StartRelayWithRegistry(const std::string& registry_dir, std::vector<std::string> extra_env) {
  extra_env.push_back("LR_REGISTRY_DIR=" + registry_dir);
  Child c = Child::Start({BuildPath("ledger-relay"), "secret", "debug"}, extra_env);
  // The exception carries the relay's standard error, where it names a bad setting. Tests that
  // expect a failed start call Child::Start themselves.
  if (!WaitForPort(14999)) throw std::runtime_error("ledger-relay did not start: " + c.Stderr());
  return c;
}

// Output goes to a file, not a pipe, so the child can write any amount while the parent only
// waits. There is no time limit here; the curl and Python clients bring their own.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  TempDir dir;
  const std::string out = dir.File("out");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::FILE* in = std::freopen("/dev/null", "r", stdin);
    // Standard error is then made a duplicate of this descriptor, so both share one file offset
    // and neither overwrites the other.
    std::FILE* o = std::freopen(out.c_str(), "w", stdout);
    (void)in;
    (void)o;
    ::dup2(1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs the closing null and returns only on failure. _exit then ends the child with
    // 127 without running static destructors, which would delete the parent's certificate
    // directory.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  CommandResult r;
  // Death by a signal is reported as the shell does it: SIGKILL, 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.output = ReadFile(out);
  return r;
}

std::string CurlVerdict(std::string_view scheme, std::string_view method, std::string_view path,
                        std::string_view body, std::string_view authorization) {
  TempDir dir;
  WriteFile(dir.File("body"), body);
  // The body goes to a file and only the -w line to standard output. -sS drops the progress meter,
  // which would otherwise mix into the captured output, but keeps error messages.
  std::vector<std::string> argv = {"curl",       "-sS",
                                   "--max-time", "30",
                                   "-X",         std::string(method),
                                   "-o",         dir.File("reply"),
                                   "-w",         "%{http_code}\n%{content_type}\n"};
  if (scheme == "https") argv.insert(argv.end(), {"--cacert", Pki().ca});
  // An empty authorization sends no header at all, rather than an empty one.
  if (!authorization.empty())
    argv.push_back("-H" + std::string("Authorization: ") + std::string(authorization));
  // --data-binary sends the file byte for byte, where -d would strip newlines.
  if (!body.empty()) argv.insert(argv.end(), {"--data-binary", "@" + dir.File("body")});
  argv.push_back(std::string(scheme) + "://localhost:14999" + std::string(path));
  const CommandResult r = RunCommand(argv);
  // Only a failed transfer lands here; a 403 reply still exits with 0. Tests look for the "curl
  // failed" prefix.
  if (r.status != 0) return "curl failed (" + std::to_string(r.status) + "): " + r.output;
  return r.output + ReadFile(dir.File("reply"));
}

std::string PythonHttpsVerdict(std::string_view method, std::string_view path,
                               std::string_view body, std::string_view authorization) {
  TempDir dir;
  WriteFile(dir.File("body"), body);
  // The flush before the body matters: the status lines go through the text layer and the body
  // straight to the buffer beneath it, so the body could come out first.
  static constexpr const char* kScript = R"(
import http.client, ssl, sys
method, path, body_file, auth, ca = sys.argv[1:6]
ctx = ssl.create_default_context(cafile=ca)
conn = http.client.HTTPSConnection("localhost", 14999, context=ctx, timeout=30)
body = open(body_file, "rb").read()
headers = {"Authorization": auth} if auth else {}
conn.request(method, path, body=body if body else None, headers=headers)
r = conn.getresponse()
data = r.read()
sys.stdout.write("%d\n%s\n" % (r.status, r.getheader("Content-Type", "")))
sys.stdout.flush()
sys.stdout.buffer.write(data)
)";
  // With -c, sys.argv[0] is "-c" itself, so these five arguments are sys.argv[1:6] in this order.
  const CommandResult r =
      RunCommand({"python3", "-c", kScript, std::string(method), std::string(path),
                  dir.File("body"), std::string(authorization), Pki().ca});
  if (r.status != 0) return "python failed (" + std::to_string(r.status) + "): " + r.output;
  return r.output;
}

namespace {

// One connection with the session offered (or none): the session it ends
// with, and whether it was resumed; an error text when it was not served.
struct TlsExchange {
  std::string error;
  SSL_SESSION* session = nullptr;  // owned by the caller
  bool resumed = false;
};

TlsExchange ExchangeOverTls(SSL_CTX* ctx, SSL_SESSION* offer) {
  TlsExchange out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(14999);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A silent server ends the read after ten seconds instead of hanging the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    out.error = "connect failed";
    return out;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  // The offer travels in the ClientHello, so it is set before SSL_connect. The connection takes
  // its own reference and the caller still frees its own.
  if (offer != nullptr) SSL_set_session(ssl, offer);
  // A wrong key is answered with status 200 and an error body, so no Tally is needed. "Connection:
  // close" makes the server end the stream, which ends the read loop below.
  const std::string request =
      "POST / HTTP/1.1\r\nHost: localhost\r\nAuthorization: nope\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  std::string reply;
  if (SSL_connect(ssl) != 1) {
    out.error = "handshake failed";
  } else if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
    out.error = "write failed";
  } else {
    char buf[4096];
    int n = 0;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    if (reply.rfind("HTTP/1.1 200", 0) != 0) out.error = "no reply: " + reply;
  }
  out.resumed = SSL_session_reused(ssl) == 1;
  // Closed with close_notify: a session torn down without it is never
  // offered again, which would hide a server that resumes.
  SSL_shutdown(ssl);
  // Taken after the reply was read, because a TLS 1.3 ticket is processed during SSL_read. get1
  // adds a reference, so the session outlives SSL_free.
  out.session = SSL_get1_session(ssl);
  SSL_free(ssl);
  ::close(fd);
  return out;
}

}  // namespace

Resumption TryResumption(int version) {
  Resumption r;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // Equal minimum and maximum pin the handshake to this one version.
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  SSL_CTX_load_verify_locations(ctx.get(), Pki().ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  TlsExchange first = ExchangeOverTls(ctx.get(), nullptr);
  if (!first.error.empty()) {
    // A failed exchange can still return a session, so it is freed on this path too.
    if (first.session != nullptr) SSL_SESSION_free(first.session);
    r.error = "first connection: " + first.error;
    return r;
  }
  r.ticket = first.session != nullptr && SSL_SESSION_has_ticket(first.session) == 1;
  // Without a first session this offers none, and the result is simply not resumed.
  TlsExchange second = ExchangeOverTls(ctx.get(), first.session);
  if (first.session != nullptr) SSL_SESSION_free(first.session);
  if (second.session != nullptr) SSL_SESSION_free(second.session);
  if (!second.error.empty()) r.error = "second connection: " + second.error;
  r.resumed = second.resumed;
  return r;
}

}  // namespace lr::test
