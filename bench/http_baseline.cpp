// The HTTP benchmark's baseline: a bare Beast server that reads each request
// whole and answers every one with the same reply bytes the relay sends on
// the path being measured (status 200, the same headers, the same body).
//
// It is written the way Beast's own asynchronous server example is: one
// session per connection on a strand, http::async_read of the whole message
// into a flat_buffer, async_write, keep-alive. It runs as many I/O threads as
// the relay, so the ratio measures what the relay adds on top of Beast.
//
//   bench-http-baseline PORT REPLY_BODY_FILE [--small-reads] [--parse]
//
// --small-reads leaves the flat_buffer's capacity to grow from zero (Beast
// then reads 512 bytes per receive until a message forces it larger); the
// default reserves 16 KiB per connection, as the relay does.
//
// --parse parses each request's body with Boost.JSON (into its DOM, as a
// handler would that reads the body at all) before answering, for the paths
// where the relay decodes the body: the ratio then measures what the relay
// adds beyond one parse, not the parse itself.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string g_body;
bool g_small_reads = false;
bool g_parse = false;

// The same date format, formatted the same way per reply, as the relay.
std::string HttpDate() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{now - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {
    if (!g_small_reads) buffer_.reserve(16 * 1024);
  }

  void Read() {
    req_ = {};
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, req_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       self->Answer();
                     });
  }

 private:
  void Answer() {
    if (g_parse) {
      // The value is dropped: only the parse's cost counts, whatever it finds.
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(req_.body(), ec);
      (void)v;
    }
    auto res =
        std::make_shared<http::response<http::string_body>>(http::status::ok, req_.version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::date, HttpDate());
    res->body() = g_body;
    res->keep_alive(req_.keep_alive());
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
};

void Accept(tcp::acceptor& acceptor, net::io_context& ioc) {
  acceptor.async_accept(net::make_strand(ioc), [&](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s))->Read();
    Accept(acceptor, ioc);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench-http-baseline PORT REPLY_BODY_FILE [--small-reads] [--parse]\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  g_body = ss.str();
  for (int i = 3; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--small-reads") g_small_reads = true;
    if (flag == "--parse") g_parse = true;
  }

  net::io_context ioc;
  tcp::acceptor acceptor(net::make_strand(ioc));
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(net::socket_base::max_listen_connections);
  Accept(acceptor, ioc);

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { ioc.stop(); });

  // The relay's rule for its I/O threads.
  const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { ioc.run(); });
  std::cout << "listening on 127.0.0.1:" << port << std::endl;
  ioc.run();
  for (auto& t : threads) t.join();
  return 0;
}
