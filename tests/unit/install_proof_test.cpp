// The installer's proof that the service answers: the one try against a
// listener on a free loopback port, over plain HTTP and over TLS, and the
// line it prints.
#include "main/install_proof.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/event_log.h"

namespace lr {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;

// A reply that is never sent: the server keeps the connection open, silent,
// until the client gives up and closes it.
const std::string kSilent = "<silent>";

// Takes one connection on a free loopback port, reads the request up to
// its blank line and its 4-byte body, keeps it, and answers with `reply`.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply)
      : acceptor_(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0)),
        reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      net::streambuf buf;
      net::read_until(s, buf, "\r\n\r\nnull", ec);
      request_.assign(net::buffers_begin(buf.data()), net::buffers_end(buf.data()));
      if (reply_ == kSilent) {
        char c;
        while (!ec) s.read_some(net::buffer(&c, 1), ec);
        return;
      }
      net::write(s, net::buffer(reply_), ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  ~OneShotServer() { thread_.join(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  const std::string& request() const { return request_; }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(InstallProofTest, OnlyTheEndpointsAnswerToNullCounts) {
  struct Case {
    const char* name;
    std::string reply;
    bool answered;
  } cases[] = {
      {"the endpoint's answer", Reply(200, R"({"error":"voucher_number is required","status":0})"),
       true},
      {"key refused", Reply(200, R"({"error":"unauthorized","status":0})"), false},
      {"another server's 404", Reply(404, "404 page not found\n"), false},
      {"same body, other status",
       Reply(500, R"({"error":"voucher_number is required","status":0})"), false},
      {"closed without a reply", "", false},
      {"taken and never answered", kSilent, false},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    EXPECT_EQ(ServiceAnswers(server.port(), "k\xc3\xbc y", 2s), c.answered) << c.name;
  }
}

TEST(InstallProofTest, TheRequestCarriesTheKeyBytesAndNull) {
  OneShotServer server(Reply(200, R"({"error":"voucher_number is required","status":0})"));
  ASSERT_TRUE(ServiceAnswers(server.port(), "M\xc3\xbcller \xe2\x82\xac", 5s));
  const std::string& req = server.request();
  EXPECT_EQ(req.rfind("POST / HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nAuthorization: M\xc3\xbcller \xe2\x82\xac\r\n"), std::string::npos)
      << req;
  EXPECT_NE(req.find("\r\nContent-Length: 4\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.substr(req.size() - 8), "\r\n\r\nnull") << req;
}

TEST(InstallProofTest, NothingListening) {
  unsigned short port;
  {
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  EXPECT_FALSE(ServiceAnswers(port, "k", 2s));
}

// A key and a self-signed certificate made in memory for the TLS server
// below; the probe does not check it.
struct ServerIdentity {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};
  ServerIdentity() {
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("relay.example"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }
};

// Takes one connection on a free loopback port and answers as the relay's
// port does under TLS_ONLY: a connection that opens with a TLS handshake
// record is served over TLS (reply `tls_reply`), any other gets
// "403 HTTPS Required". With tls_only unset, it is a plain HTTP server that
// answers `plain_reply` and never speaks TLS.
class TlsOnlyServer {
 public:
  TlsOnlyServer(bool tls_only, std::string tls_reply, std::string plain_reply)
      : acceptor_(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    static const ServerIdentity identity;
    SSL_CTX_use_certificate(ctx_.native_handle(), identity.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.native_handle(), identity.key.get());
    thread_ = std::thread([this, tls_only, tls_reply, plain_reply] {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      unsigned char first = 0;
      s.receive(net::buffer(&first, 1), tcp::socket::message_peek, ec);
      if (ec) return;
      if (!tls_only || first != 0x16) {
        Answer(s, tls_only ? Reply(403, "403 HTTPS Required\n") : plain_reply);
        return;
      }
      net::ssl::stream<tcp::socket&> tls(s, ctx_);
      tls.handshake(net::ssl::stream_base::server, ec);
      if (ec) return;
      handshakes_ = 1;
      Answer(tls, tls_reply);
    });
  }
  ~TlsOnlyServer() { Join(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // TLS handshakes completed; final once joined.
  int Join() {
    if (thread_.joinable()) thread_.join();
    return handshakes_;
  }

 private:
  template <typename Stream>
  static void Answer(Stream& s, const std::string& reply) {
    boost::system::error_code ec;
    net::streambuf buf;
    net::read_until(s, buf, "\r\n\r\nnull", ec);
    if (ec) return;
    if (reply == kSilent) {
      char c;
      while (!ec) s.read_some(net::buffer(&c, 1), ec);
      return;
    }
    net::write(s, net::buffer(reply), ec);
  }

  net::io_context ioc_;
  net::ssl::context ctx_{net::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::thread thread_;
  int handshakes_ = 0;
};

// Under TLS_ONLY a plain probe meets the 403 and would call a working
// service silent; the probe must speak as the service listens.
TEST(InstallProofTest, TheProbeSpeaksTlsWhenTheServiceServesHttps) {
  const std::string endpoint = Reply(200, R"({"error":"voucher_number is required","status":0})");
  struct Case {
    const char* name;
    bool tls_only;  // the server: HTTPS only, or plain HTTP only
    std::string reply;
    ProofScheme scheme;
    bool answered;
    int handshakes;
  } cases[] = {
      {"TLS_ONLY, HTTPS probe", true, endpoint, ProofScheme::kHttps, true, 1},
      {"TLS_ONLY, plain probe meets the 403", true, endpoint, ProofScheme::kHttp, false, 0},
      {"HTTPS, key refused", true, Reply(200, R"({"error":"unauthorized","status":0})"),
       ProofScheme::kHttps, false, 1},
      {"HTTPS, handshake and then silence", true, kSilent, ProofScheme::kHttps, false, 1},
      {"a plain server, HTTPS probe", false, endpoint, ProofScheme::kHttps, false, 0},
      {"a plain server, plain probe", false, endpoint, ProofScheme::kHttp, true, 0},
  };
  for (const auto& c : cases) {
    TlsOnlyServer server(c.tls_only, c.reply, c.reply);
    EXPECT_EQ(ServiceAnswers(server.port(), "k", 2s, c.scheme), c.answered) << c.name;
    EXPECT_EQ(server.Join(), c.handshakes) << c.name;
  }
}

TEST(InstallProofTest, TheLine) {
  const std::string where =
      "). See Event Viewer (Windows Logs > Application, source LedgerRelay) and "
      "C:\\ProgramData\\LedgerRelay\\logs\\requests.log.\n";
  struct Case {
    const char* name;
    bool answered;
    uint32_t state, exit_code;
    const char* query_error;  // null when the query worked
    std::string want;
  } cases[] = {
      {"answers", true, 4, 0, nullptr, "The service answers on port 14999.\n"},
      {"stopped at start", false, 1, 1067, nullptr,
       "The service does not answer on port 14999 (state STOPPED, Win32 exit code 1067" + where},
      {"still starting", false, 2, 0, nullptr,
       "The service does not answer on port 14999 (state START_PENDING, Win32 exit code 0" + where},
      {"a state without a name", false, 9, 0, nullptr,
       "The service does not answer on port 14999 (state 9, Win32 exit code 0" + where},
      {"query failed", false, 0, 0, "The specified service does not exist.",
       "The service does not answer on port 14999 (state unknown: The specified service does "
       "not exist." +
           where},
  };
  for (const auto& c : cases) {
    platform::ServiceQuery q;
    q.state = c.state;
    q.win32ExitCode = c.exit_code;
    if (c.query_error != nullptr) q.error = c.query_error;
    EXPECT_EQ(ProofLine(c.answered, q), c.want) << c.name;
  }
}

TEST(EventLogTest, EachSeverityHasItsMessage) {
  // The ids of the message table compiled into the program: severity bits
  // over message ids 1, 2 and 3.
  EXPECT_EQ(platform::EventIdFor(LogSeverity::kInfo), 0x40000001u);
  EXPECT_EQ(platform::EventIdFor(LogSeverity::kWarning), 0x80000002u);
  EXPECT_EQ(platform::EventIdFor(LogSeverity::kError), 0xC0000003u);
}

}  // namespace
}  // namespace lr
