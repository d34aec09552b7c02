// HTTPS on the relay's port: the same verdicts as plain HTTP, both on one
// port, TLS_ONLY, the protocol and cipher floor, the fatal start on a bad
// setting, and handshakes that stall.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "e2e/client.h"
#include "e2e/fake_tally.h"
#include "e2e/sim_support.h"
#include "e2e/standin_manager.h"
#include "e2e/tls_support.h"

namespace lr::test {
namespace {

std::string Sample(std::string_view name) {
  std::ifstream in(std::string(LR_SOURCE_DIR) + "/samples/" + std::string(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "openssl s_client" against the relay with the arguments; whether a TLS
// session was set up, and the output.
struct Handshake {
  bool established = false;
  std::string cipher;
  std::string output;
};
Handshake SClient(std::vector<std::string> args) {
  std::vector<std::string> argv = {"openssl",         "s_client", "-connect",
                                   "127.0.0.1:14999", "-CAfile",  Pki().ca};
  if (std::find(args.begin(), args.end(), "-noservername") == args.end()) {
    argv.insert(argv.end(), {"-servername", "localhost"});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = RunCommand(argv);
  Handshake h;
  h.output = r.output;
  const std::string marker = ", Cipher is ";
  const size_t at = r.output.find(marker);
  if (at != std::string::npos) {
    h.cipher = r.output.substr(at + marker.size(), r.output.find('\n', at) - at - marker.size());
  }
  h.established = r.status == 0 && !h.cipher.empty() && h.cipher != "(NONE)";
  return h;
}

class TlsTest : public ::testing::Test {
 protected:
  TempDir registry_;
};

// Every verdict the relay gives before Tally, over curl and Python's ssl,
// is the one plain HTTP gets; and a whole voucher sync against tally-sim.
TEST_F(TlsTest, CurlAndPythonGetTheVerdictsOfPlainHttp) {
  WriteTlsValues(registry_.path(), Pki().chain, Pki().key);
  Child sim = StartSim();
  Child relay = StartRelayWithRegistry(registry_.path());
  EXPECT_TRUE(relay.WaitStderr("HTTPS and plain HTTP on :14999"));

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    const char* key;
  };
  const Case cases[] = {
      {"wrong key", "POST", "/", R"({"voucher_number":"1"})", "nope"},
      {"no key", "POST", "/", R"({"voucher_number":"1"})", ""},
      {"preflight", "OPTIONS", "/", "", "nope"},
      {"not JSON", "POST", "/", "{voucher", "secret"},
      {"missing fields", "POST", "/", R"({"voucher_number":"1"})", "secret"},
      {"unknown path", "POST", "/other", "{}", "secret"},
      {"wrong method", "PUT", "/", "{}", "secret"},
      {"unclean path", "POST", "//", "{}", "secret"},
      {"masters import", "POST", "/", Sample("masters-import.json"), "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = CurlVerdict("http", c.method, c.path, c.body, c.key);
    ASSERT_EQ(plain.rfind("curl failed", 0), std::string::npos) << plain;
    EXPECT_EQ(CurlVerdict("https", c.method, c.path, c.body, c.key), plain);
    EXPECT_EQ(PythonHttpsVerdict(c.method, c.path, c.body, c.key), plain);
  }

  // The sync posts the voucher into tally-sim over HTTPS; a second post of
  // the same number under another uuid is refused alike either way.
  const std::string synced = "200\ntext/plain; charset=utf-8\n{\"error\":\"\",\"status\":1}";
  EXPECT_EQ(CurlVerdict("https", "POST", "/", Sample("sales-invoice.json"), "secret"), synced);
  const std::string dup = Sample("sales-invoice-duplicate.json");
  const std::string refused = CurlVerdict("http", "POST", "/", dup, "secret");
  EXPECT_NE(refused.find("\"status\":0"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("\"error\":\"\""), std::string::npos) << refused;
  EXPECT_EQ(CurlVerdict("https", "POST", "/", dup, "secret"), refused);
  EXPECT_EQ(PythonHttpsVerdict("POST", "/", dup, "secret"), refused);
}

// A plain connection in the middle of its request and TLS clients served
// meanwhile; then the plain one finishes and is answered too.
TEST_F(TlsTest, PlainAndTlsShareThePort) {
  WriteTlsValues(registry_.path(), Pki().chain, Pki().key);
  Child relay = StartRelayWithRegistry(registry_.path());
  const std::string unauthorized =
      "200\ntext/plain; charset=utf-8\n"
      "{\"error\":\"unauthorized\",\"status\":0}";
  Conn plain(14999);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(plain.Send("POST / HTTP/1.1\r\nHost: x\r\nAuthorization: nope\r\n"));
  EXPECT_EQ(CurlVerdict("https", "POST", "/", "{}", "nope"), unauthorized);
  EXPECT_EQ(PythonHttpsVerdict("POST", "/", "{}", "nope"), unauthorized);
  ASSERT_TRUE(plain.Send("Content-Length: 2\r\n\r\n{}"));
  HttpReply r = plain.ReadReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"error":"unauthorized","status":0})");
  // Kept alive, still plain.
  ASSERT_TRUE(
      plain.Send("POST / HTTP/1.1\r\nHost: x\r\nAuthorization: nope\r\n"
                 "Content-Length: 2\r\n\r\n{}"));
  r = plain.ReadReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"error":"unauthorized","status":0})");
  ExpectNoSanitizerReport(relay);
}

// TLS_ONLY: a plain request, even one with the key and a whole voucher, is
// answered 403 before its body is read and never reaches Tally; HTTPS does.
TEST_F(TlsTest, TlsOnlyTurnsPlainHttpAwayBeforeTally) {
  WriteTlsValues(registry_.path(), Pki().chain, Pki().key, /*only=*/true);
  FakeTally tally;
  Child relay = StartRelayWithRegistry(registry_.path());
  EXPECT_TRUE(relay.WaitStderr("HTTPS only on :14999 (TLS_ONLY)"));

  const std::string voucher = Sample("sales-invoice.json");
  // The body announced is never sent: a relay that waited for it would
  // answer only at its read limit, with another reply.
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: secret\r\n"
      "Content-Length: " +
      std::to_string(voucher.size()) + "\r\n\r\n";
  const HttpReply refused = ParseReply(RawExchangeUntilClose(14999, head));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "403 HTTPS Required\n");
  EXPECT_EQ(refused.headers.count("connection") ? refused.headers.at("connection") : "", "close");
  EXPECT_EQ(CurlVerdict("http", "POST", "/", voucher, "secret"),
            "403\ntext/plain; charset=utf-8\n403 HTTPS Required\n");
  EXPECT_TRUE(tally.Requests().empty());

  const std::string over_tls = CurlVerdict("https", "POST", "/", voucher, "secret");
  EXPECT_EQ(over_tls.rfind("200\n", 0), 0u) << over_tls;
  EXPECT_FALSE(tally.Requests().empty());
}

// With no TLS values the relay is the plain server it always was: no TLS
// line, and a TLS client finds no TLS there.
TEST_F(TlsTest, OffWithoutTheFileValues) {
  WriteRegistryValue(registry_.path(), "TLS_ONLY", "REG_DWORD", DwordBytes(0));
  Child relay = StartRelayWithRegistry(registry_.path());
  EXPECT_EQ(CurlVerdict("http", "POST", "/", "{}", "nope"),
            "200\ntext/plain; charset=utf-8\n{\"error\":\"unauthorized\",\"status\":0}");
  EXPECT_EQ(CurlVerdict("https", "POST", "/", "{}", "nope").rfind("curl failed", 0), 0u);
  EXPECT_EQ(relay.Stderr().find("HTTPS"), std::string::npos) << relay.Stderr();
}

// A console run that cannot read the HTTPS values (a key it cannot open, a
// value it cannot read; here a file for the key and directories for the
// values, which stop root too) serves plain HTTP, even with TLS_ONLY set, and
// says why in one line before it starts. With no values to read (no key, no
// registry) it says nothing.
TEST_F(TlsTest, ConsoleThatCannotReadTheValuesServesPlainHttpAndSaysWhy) {
  const std::string key_dir = "/SYSTEM/CurrentControlSet/Services/LedgerRelay";
  auto unreadable_value = [&](const std::string& registry, const char* name) {
    std::filesystem::create_directories(registry + key_dir + "/" + name);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& registry)> setup;
    std::string reason;  // empty: no line
    bool with_registry = true;
  };
  const Case cases[] = {
      {"key that cannot be opened",
       [&](const std::string& r) {
         std::filesystem::create_directories(r + "/SYSTEM/CurrentControlSet/Services");
         std::ofstream(r + key_dir) << "not a key";
       },
       "failed to open registry key: Not a directory"},
      {"certificate value that cannot be read",
       [&](const std::string& r) {
         unreadable_value(r, "TLS_CERT_FILE");
         WriteRegistryValue(r, "TLS_KEY_FILE", "REG_SZ", Pki().key);
         WriteRegistryValue(r, "TLS_ONLY", "REG_DWORD", DwordBytes(1));
       },
       "TLS_CERT_FILE: failed to get registry value: Is a directory"},
      {"key value that cannot be read",
       [&](const std::string& r) {
         WriteRegistryValue(r, "TLS_CERT_FILE", "REG_SZ", Pki().chain);
         unreadable_value(r, "TLS_KEY_FILE");
       },
       "TLS_KEY_FILE: failed to get registry value: Is a directory"},
      {"TLS_ONLY that cannot be read",
       [&](const std::string& r) {
         WriteTlsValues(r, Pki().chain, Pki().key);
         unreadable_value(r, "TLS_ONLY");
       },
       "TLS_ONLY: failed to get registry value: Is a directory"},
      {"no key", [](const std::string&) {}, ""},
      {"no registry", [](const std::string&) {}, "", /*with_registry=*/false},
  };
  const std::string unauthorized =
      "200\ntext/plain; charset=utf-8\n{\"error\":\"unauthorized\",\"status\":0}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir registry;
    c.setup(registry.path());
    std::vector<std::string> env;
    if (c.with_registry) env.push_back("LR_REGISTRY_DIR=" + registry.path());
    Child relay = Child::Start({BuildPath("ledger-relay"), "secret", "debug"}, env);
    ASSERT_TRUE(WaitForPort(14999)) << relay.Stderr();
    EXPECT_EQ(CurlVerdict("http", "POST", "/", "{}", "nope"), unauthorized);
    EXPECT_EQ(CurlVerdict("https", "POST", "/", "{}", "nope").rfind("curl failed", 0), 0u);
    const std::string err = relay.Stderr();
    const std::string line =
        "Serving plain HTTP only: the HTTPS settings cannot be read (" + c.reason + ")\n";
    if (c.reason.empty()) {
      EXPECT_EQ(err.find("Serving plain HTTP"), std::string::npos) << err;
      EXPECT_EQ(err.find("HTTPS"), std::string::npos) << err;
    } else {
      const size_t at = err.find(line);
      ASSERT_NE(at, std::string::npos) << err;
      EXPECT_EQ(err.find("Serving plain HTTP", at + 1), std::string::npos) << err;
      EXPECT_LT(at, err.find("Starting server on :14999")) << err;
    }
    relay.Signal(SIGKILL);
    relay.Wait();
  }
}

// TLS 1.2 and 1.3 with forward-secret AEAD suites only, in the server's
// order, without compression.
TEST_F(TlsTest, OnlyModernProtocolsAndCiphers) {
  WriteTlsValues(registry_.path(), Pki().chain, Pki().key);
  Child relay = StartRelayWithRegistry(registry_.path());

  // The client's own floor is lowered so that it does offer these.
  const std::vector<std::vector<std::string>> refused = {
      {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"},
      {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
      {"-tls1_2", "-cipher", "AES128-GCM-SHA256"},          // no forward secrecy
      {"-tls1_2", "-cipher", "AES256-SHA256"},              // neither
      {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"},       // not AEAD
      {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"},    // not AEAD
      {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"},  // finite-field DHE
      {"-tls1_2", "-cipher", "ECDHE-RSA-DES-CBC3-SHA@SECLEVEL=0"},
  };
  for (const auto& args : refused) {
    const Handshake h = SClient(args);
    EXPECT_FALSE(h.established) << args[0] << " " << args.back() << ": " << h.output;
  }

  const Handshake tls12 = SClient({"-tls1_2"});
  EXPECT_TRUE(tls12.established) << tls12.output;
  EXPECT_EQ(tls12.cipher, "ECDHE-RSA-AES128-GCM-SHA256");  // the server's first choice
  EXPECT_NE(tls12.output.find("Compression: NONE"), std::string::npos);
  // The server's order wins over the client's.
  const Handshake ordered =
      SClient({"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384"});
  EXPECT_EQ(ordered.cipher, "ECDHE-RSA-AES256-GCM-SHA384") << ordered.output;
  const Handshake tls13 = SClient({"-tls1_3"});
  EXPECT_TRUE(tls13.established) << tls13.output;
  EXPECT_NE(tls13.output.find("New, TLSv1.3"), std::string::npos) << tls13.output;
  // No SNI needed.
  const Handshake bare = SClient({"-noservername"});
  EXPECT_TRUE(bare.established) << bare.output;
  ExpectNoSanitizerReport(relay);
}

// No session is resumed, over TLS 1.2 or 1.3: the server hands out no
// ticket (none in the handshake, no NewSessionTicket after it) and keeps no
// session to resume by its id.
TEST_F(TlsTest, NoSessionTicketsAndNoResumption) {
  WriteTlsValues(registry_.path(), Pki().chain, Pki().key);
  Child relay = StartRelayWithRegistry(registry_.path());
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    const Resumption r = TryResumption(version);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.ticket);
    EXPECT_FALSE(r.resumed);
  }
  ExpectNoSanitizerReport(relay);
}

// Each bad setting ends the start with a fatal line that names it and the
// library's reason, exit status 1, before the port is taken.
TEST_F(TlsTest, BadSettingsAreFatalAtStart) {
  const TestPki& p = Pki();
  struct Value {
    const char* name;
    const char* type;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Value> values;
    std::vector<std::string> expected;  // in the fatal line, in this order
  };
  const std::string garbage = registry_.File("garbage.pem");
  { std::ofstream(garbage) << "not a certificate\n"; }
  const std::string missing = registry_.File("missing.pem");
  const std::string prefix = "error starting server: ";
  const Case cases[] = {
      {"certificate without key",
       {{"TLS_CERT_FILE", "REG_SZ", p.chain}},
       {prefix + "TLS_CERT_FILE is set but TLS_KEY_FILE is not"}},
      {"key without certificate",
       {{"TLS_KEY_FILE", "REG_SZ", p.key}},
       {prefix + "TLS_KEY_FILE is set but TLS_CERT_FILE is not"}},
      {"certificate file missing",
       {{"TLS_CERT_FILE", "REG_SZ", missing}, {"TLS_KEY_FILE", "REG_SZ", p.key}},
       {prefix + "TLS_CERT_FILE \"" + missing + "\": ", "No such file or directory"}},
      {"certificate not PEM",
       {{"TLS_CERT_FILE", "REG_SZ", garbage}, {"TLS_KEY_FILE", "REG_SZ", p.key}},
       {prefix + "TLS_CERT_FILE \"" + garbage + "\": ", "no start line"}},
      {"key file missing",
       {{"TLS_CERT_FILE", "REG_SZ", p.chain}, {"TLS_KEY_FILE", "REG_SZ", missing}},
       {prefix + "TLS_KEY_FILE \"" + missing + "\": ", "No such file or directory"}},
      {"key not PEM",
       {{"TLS_CERT_FILE", "REG_SZ", p.chain}, {"TLS_KEY_FILE", "REG_SZ", garbage}},
       {prefix + "TLS_KEY_FILE \"" + garbage + "\": "}},
      {"key of another certificate",
       {{"TLS_CERT_FILE", "REG_SZ", p.chain}, {"TLS_KEY_FILE", "REG_SZ", p.other_key}},
       {prefix + "TLS_KEY_FILE \"" + p.other_key + "\" does not match the certificate of " +
            "TLS_CERT_FILE \"" + p.chain + "\": ",
        "key values mismatch"}},
      {"key of another type",
       {{"TLS_CERT_FILE", "REG_SZ", p.chain}, {"TLS_KEY_FILE", "REG_SZ", p.other_type_key}},
       {prefix + "TLS_KEY_FILE \"" + p.other_type_key + "\" does not match the certificate of " +
            "TLS_CERT_FILE \"" + p.chain + "\": ",
        "different key types"}},
      {"key under a pass phrase",
       {{"TLS_CERT_FILE", "REG_SZ", p.chain}, {"TLS_KEY_FILE", "REG_SZ", p.encrypted_key}},
       {prefix + "TLS_KEY_FILE \"" + p.encrypted_key + "\": ", "bad decrypt"}},
      {"expired certificate",
       {{"TLS_CERT_FILE", "REG_SZ", p.expired}, {"TLS_KEY_FILE", "REG_SZ", p.expired_key}},
       {prefix + "TLS_CERT_FILE \"" + p.expired + "\": certificate has expired, since "}},
      {"file value of another type",
       {{"TLS_CERT_FILE", "REG_DWORD", DwordBytes(1)}, {"TLS_KEY_FILE", "REG_SZ", p.key}},
       {prefix + "TLS_CERT_FILE: failed to get registry value: unexpected key value type"}},
      {"TLS_ONLY as text",
       {{"TLS_CERT_FILE", "REG_SZ", p.chain},
        {"TLS_KEY_FILE", "REG_SZ", p.key},
        {"TLS_ONLY", "REG_SZ", "1"}},
       {prefix + "TLS_ONLY: failed to get registry value: unexpected key value type"}},
      {"TLS_ONLY neither 0 nor 1",
       {{"TLS_CERT_FILE", "REG_SZ", p.chain},
        {"TLS_KEY_FILE", "REG_SZ", p.key},
        {"TLS_ONLY", "REG_DWORD", DwordBytes(256)}},
       {prefix + "TLS_ONLY must be 0 or 1, not 256"}},
      {"TLS_ONLY without files",
       {{"TLS_ONLY", "REG_DWORD", DwordBytes(1)}},
       {prefix + "TLS_ONLY is 1 but TLS_CERT_FILE and TLS_KEY_FILE are not set"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir registry;
    for (const Value& v : c.values) WriteRegistryValue(registry.path(), v.name, v.type, v.bytes);
    Child relay = Child::Start({BuildPath("ledger-relay"), "secret", "debug"},
                               {"LR_REGISTRY_DIR=" + registry.path()});
    EXPECT_EQ(relay.Wait(), 1);
    const std::string err = relay.Stderr();
    size_t at = 0;
    for (const std::string& part : c.expected) {
      at = err.find(part, at);
      ASSERT_NE(at, std::string::npos) << "missing \"" << part << "\" in: " << err;
    }
    // One fatal line, and the server never started.
    EXPECT_EQ(err.find("Starting server on"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;  // console line, fatal line
  }
}

// REG_EXPAND_SZ paths have their environment references expanded.
TEST_F(TlsTest, ExpandablePathsAreExpanded) {
  const TestPki& p = Pki();
  const std::string dir = p.chain.substr(0, p.chain.rfind('/'));
  WriteRegistryValue(registry_.path(), "TLS_CERT_FILE", "REG_EXPAND_SZ", "%LR_TLS_DIR%/chain.pem");
  WriteRegistryValue(registry_.path(), "TLS_KEY_FILE", "REG_EXPAND_SZ", "%LR_TLS_DIR%/server.key");
  Child relay = StartRelayWithRegistry(registry_.path(), {"LR_TLS_DIR=" + dir});
  EXPECT_EQ(CurlVerdict("https", "POST", "/", "{}", "nope"),
            "200\ntext/plain; charset=utf-8\n{\"error\":\"unauthorized\",\"status\":0}");
}

// The limits hold over TLS as over plain HTTP, with the same replies: a
// header field past 64 KiB is answered 431, and a body that does not come
// within the read limit is answered "Unable to read body" once the limit
// has cut the TLS read short.
TEST_F(TlsTest, LimitsGiveTheSameRepliesOverTls) {
  WriteTlsValues(registry_.path(), Pki().chain, Pki().key);
  Child relay = StartRelayWithRegistry(registry_.path());
  static constexpr const char* kLimits = R"(
import socket, ssl, sys, threading
scheme, ca = sys.argv[1], sys.argv[2]
def connect():
    s = socket.create_connection(("127.0.0.1", 14999), timeout=30)
    if scheme == "https":
        ctx = ssl.create_default_context(cafile=ca)
        s = ctx.wrap_socket(s, server_hostname="localhost")
    return s
def exchange(head, body):
    s = connect()
    s.sendall(head + body)
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ssl.SSLError, OSError):
            break
        if not chunk:
            break
        data += chunk
    s.close()
    status = data.split(b"\r\n", 1)[0].decode()
    return status + " | " + data.split(b"\r\n\r\n", 1)[-1].decode()
big = b"X-Big: " + b"a" * 70000 + b"\r\n"
results = [None, None]
def run(i, head, body):
    results[i] = exchange(head, body)
t = [threading.Thread(target=run, args=(0, b"POST / HTTP/1.1\r\nHost: x\r\n" + big + b"Content-Length: 2\r\n\r\n", b"{}")),
     threading.Thread(target=run, args=(1, b"POST / HTTP/1.1\r\nHost: x\r\nAuthorization: secret\r\nContent-Length: 100\r\n\r\n", b"{\"voucher"))]
for x in t: x.start()
for x in t: x.join()
print("\n".join(results))
)";
  // Both at once: the body read waits out its 10 s limit.
  const CommandResult plain = RunCommand({"python3", "-c", kLimits, "http", Pki().ca});
  const CommandResult tls = RunCommand({"python3", "-c", kLimits, "https", Pki().ca});
  EXPECT_EQ(plain.output,
            "HTTP/1.1 431 Request Header Fields Too Large | 431 Request Header Fields Too Large\n\n"
            "HTTP/1.1 400 Bad Request | Unable to read body\n\n");
  EXPECT_EQ(tls.output, plain.output);
  ExpectNoSanitizerReport(relay);
}

// Service mode reads the same values, and its stop does not wait on TLS:
// a kept-alive HTTPS connection and one stalled inside its handshake are
// closed at once, and the stop ends well within its grace period.
TEST_F(TlsTest, ServiceStopClosesTlsConnectionsAtOnce) {
  WriteRegistryValue(registry_.path(), "LEDGER_RELAY_KEY", "REG_SZ", "s3cret");
  WriteTlsValues(registry_.path(), Pki().chain, Pki().key);
  StandInManager manager;
  Child service = Child::Start({BuildPath("ledger-relay")},
                               {manager.Env(), "LR_REGISTRY_DIR=" + registry_.path()});
  EXPECT_EQ(manager.ReadLine(), "start LedgerRelay");
  EXPECT_EQ(manager.ReadLine(), "status 2 0 0 0 0 0");
  EXPECT_EQ(manager.ReadLine(), "status 4 5 0 0 0 0") << service.Stderr();
  ASSERT_TRUE(WaitForPort(14999)) << service.Stderr();
  EXPECT_TRUE(service.WaitStderr("HTTPS and plain HTTP on :14999"));

  // One request over HTTPS, then the connection is held open, idle.
  static constexpr const char* kHold = R"(
import http.client, ssl, sys, time
ctx = ssl.create_default_context(cafile=sys.argv[1])
conn = http.client.HTTPSConnection("localhost", 14999, context=ctx, timeout=30)
conn.request("POST", "/", body="{}", headers={"Authorization": "s3cret"})
r = conn.getresponse()
print(r.status, r.read().decode(), flush=True)
try:
    closed = conn.sock.recv(1) == b""
except OSError:
    closed = True
print("closed" if closed else "data", flush=True)
time.sleep(30)
)";
  Child held = Child::Start({"/usr/bin/python3", "-c", kHold, Pki().ca});
  ASSERT_TRUE(held.WaitStdout("200 {\"error\":\"voucher_number is required\",\"status\":0}"))
      << held.Stdout() << held.Stderr();
  Conn stalled(14999);
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));

  manager.Control(1);
  // Stop pending (check point 1, wait hint 12 s) comes at once; no second
  // check point, since nothing is left to drain.
  EXPECT_EQ(manager.ReadToEnd(),
            (std::vector<std::string>{"ack 1", "status 3 0 1 12000 0 0", "status 1 0 0 0 0 0"}));
  EXPECT_EQ(service.Wait(15s), 0);
  EXPECT_TRUE(held.WaitStdout("closed")) << held.Stdout();
  EXPECT_TRUE(stalled.WaitClosed(1s));
  EXPECT_EQ(service.Stderr().find("HTTP server shutdown"), std::string::npos) << service.Stderr();
}

// The service never serves plain HTTP in place of HTTPS it was set up for:
// a value it cannot read stops its start, as a bad one does.
TEST_F(TlsTest, ServiceThatCannotReadAValueDoesNotStart) {
  WriteRegistryValue(registry_.path(), "LEDGER_RELAY_KEY", "REG_SZ", "s3cret");
  WriteRegistryValue(registry_.path(), "TLS_KEY_FILE", "REG_SZ", Pki().key);
  std::filesystem::create_directories(
      registry_.path() + "/SYSTEM/CurrentControlSet/Services/LedgerRelay/TLS_CERT_FILE");
  StandInManager manager;
  Child service = Child::Start({BuildPath("ledger-relay")},
                               {manager.Env(), "LR_REGISTRY_DIR=" + registry_.path()});
  EXPECT_EQ(manager.ReadLine(), "start LedgerRelay");
  EXPECT_EQ(service.Wait(), 1);
  const std::string err = service.Stderr();
  EXPECT_NE(err.find("error starting server: TLS_CERT_FILE: failed to get registry value: "
                     "Is a directory\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Serving plain HTTP"), std::string::npos) << err;
  EXPECT_EQ(err.find("Starting server on"), std::string::npos) << err;
}

// A thousand connections that stall inside the handshake (a ClientHello
// that never ends) all at once: a good client is served meanwhile, and the
// read limit closes every one of them.
TEST(TlsConcurrencyTest, StalledHandshakesEndAtTheReadLimit) {
  RaiseFdLimit();
  TempDir registry;
  WriteTlsValues(registry.path(), Pki().chain, Pki().key);
  Child relay = StartRelayWithRegistry(registry.path());

  // A handshake record announcing 512 bytes, of which a few come.
  const std::string partial_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<Conn> stalled;
  stalled.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    Conn c(14999);
    ASSERT_TRUE(c.ok()) << i;
    ASSERT_TRUE(c.Send(partial_hello)) << i;
    stalled.push_back(std::move(c));
  }
  EXPECT_EQ(CurlVerdict("https", "POST", "/", "{}", "nope"),
            "200\ntext/plain; charset=utf-8\n{\"error\":\"unauthorized\",\"status\":0}");
  EXPECT_EQ(CurlVerdict("http", "POST", "/", "{}", "nope"),
            "200\ntext/plain; charset=utf-8\n{\"error\":\"unauthorized\",\"status\":0}");
  // All were opened together, so all end together, 10 s on.
  int open = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (Conn& c : stalled) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!c.WaitClosed(std::max(left, std::chrono::milliseconds(1)))) ++open;
  }
  EXPECT_EQ(open, 0);
  ExpectNoSanitizerReport(relay);
}

}  // namespace
}  // namespace lr::test
