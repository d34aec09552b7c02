// The installer's proof that the service answers: the one try against a
// listener on a free loopback port, and the line it prints.
#include "main/install_proof.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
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
    q.win32_exit_code = c.exit_code;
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
