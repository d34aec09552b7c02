// The HTTP server.
//
// All socket I/O is asynchronous on a small set of I/O threads; each
// connection is a Session on a strand of its own. A request is routed on its
// header alone; the body is read only when the endpoint wants it. Work that
// may block (a call to Tally has no time limit) runs on a thread of its own,
// so one slow request never holds up another and there is no pool that slow
// requests could exhaust.
//
// Limits: 10 s to read a whole request (from the start of reading it), 10 s
// from the end of its header to the end of its reply, 30 s idle between
// kept-alive requests, 1 MiB of header (431 beyond). A reply that misses its
// write limit is lost: the connection is closed at the deadline, while the
// work it started runs to its end.
//
// HTTPS (opt-in, see tls.h) shares the port with plain HTTP: a connection
// whose first byte opens a TLS handshake record is served over TLS, any
// other as plain HTTP (or, with TLS_ONLY, turned away with a short 403
// before its body is read). The handshake counts within the first request's
// read limit; everything after it is the same over either stream.
#include "main/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/gateway/transport.h"
#include "main/request_log.h"
#include "main/texts.h"
#include "main/tls.h"
#include "routes/routes.h"

namespace lr {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kReadChunk = 16 * 1024;
// The largest request body read. The read time limit alone would let a
// client with the key fill the memory in 10 seconds on a fast link (and a
// body is read whole, then copied while it is decoded), or end the process
// at once by announcing a length that cannot be reserved. A larger body is
// answered like any other unreadable body: 400 "Unable to read body".
constexpr std::uint64_t kMaxBodyBytes = 64ull << 20;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// A reply body up to this size goes to the request log, which reads the
// result map's status and error from it (every reply the system makes is
// far shorter).
constexpr std::size_t kLoggedReplyBytes = 4096;

// The first byte of a TLS record that carries a handshake message; no HTTP
// request starts with it (a method is a token of printable characters).
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// A connection's stream: plain TCP, or TLS over it once the first bytes
// have shown a handshake. Either way the deadlines are the TCP stream's
// (Beast applies them to every read and write beneath TLS too), and the
// socket is the same.
class ConnStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  // Beast's flat_stream gathers a reply's buffers into one TLS record write.
  using TlsStream = beast::flat_stream<net::ssl::stream<beast::tcp_stream>>;

  explicit ConnStream(tcp::socket socket) : plain_(std::move(socket)) {}

  executor_type get_executor() { return tcp_layer().get_executor(); }
  beast::tcp_stream& tcp_layer() { return tls_ ? tls_->next_layer().next_layer() : *plain_; }
  tcp::socket& socket() { return tcp_layer().socket(); }
  void expires_at(Clock::time_point t) { tcp_layer().expires_at(t); }
  void expires_after(Clock::duration d) { tcp_layer().expires_after(d); }
  void expires_never() { tcp_layer().expires_never(); }

  bool is_tls() const { return tls_.has_value(); }
  // Moves the connection under TLS; nothing may be pending on it.
  void StartTls(net::ssl::context& ctx) {
    // TLS writes its flights and the session tickets after a handshake in
    // several small records; waiting to coalesce them (Nagle) against the
    // client's delayed ACK would cost each new connection tens of
    // milliseconds.
    beast::error_code ignored;
    plain_->socket().set_option(tcp::no_delay(true), ignored);
    tls_.emplace(std::move(*plain_), ctx);
    plain_.reset();
  }
  net::ssl::stream<beast::tcp_stream>& tls() { return tls_->next_layer(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) return tls_->async_read_some(b, std::move(handler));
          plain_->async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) return tls_->async_write_some(b, std::move(handler));
          plain_->async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  std::optional<beast::tcp_stream> plain_;
  std::optional<TlsStream> tls_;
};

// "Tue, 15 Dec 2026 14:12:53 GMT"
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

// Beast keeps each header field within 64 KiB and throws from deep inside a
// read when a request's field is longer, which would end the process. This
// parser refuses such a field as a header too large (431) instead.
class RequestParser : public http::request_parser<http::string_body> {
 private:
  static constexpr std::size_t kMaxField = 0xFFFF - 2;

  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxField || value.size() > kMaxField) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

class ServerImpl;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerImpl& server);
  ~Session();

  // Runs on the connection's own strand, as everything else it does, so a
  // shutdown's look at busy_ never races the first read.
  void Start() {
    net::dispatch(stream_.get_executor(),
                  [self = shared_from_this()] { self->WaitForRequest(true); });
  }

  // Called on shutdown: a connection with no request in progress is closed
  // now; one in progress is closed after its reply.
  void CloseIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->Close();
    });
  }

 private:
  void WaitForRequest(bool first);
  void AwaitFirstBytes(std::optional<Clock::time_point> from_start);
  void OnFirstBytes(Clock::time_point read_deadline);
  void ReadRequest(Clock::time_point read_deadline);
  void OnHeader(beast::error_code ec);
  void ArmWriteTimer();
  void ReadBody();
  void OnBody(beast::error_code ec);
  void RunOutcome(Outcome outcome);
  void StartWorker(BlockingReply work);
  void SendReply(HttpResponse res);
  void OnWritten(beast::error_code ec);
  void LingeringClose();
  void Drain();
  void Fault(const char* what);
  void Close();
  bool RequestHasBody() const;
  bool SkipBufferedBody();
  void LogRequest(RequestRecord::Delivery delivery);

  ConnStream stream_;
  net::steady_timer write_timer_;
  net::steady_timer read_timer_;
  ServerImpl& server_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  BodyHandler with_body_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  bool busy_ = false;            // a request is being read, handled or answered
  bool lost_ = false;            // the write limit passed; the reply is dropped
  bool body_timed_out_ = false;  // the read limit ended the body read
  bool reading_body_ = false;
  bool keep_alive_ = false;
  bool closed_ = false;
  bool detecting_ = false;     // TLS is on and the first bytes are still to come
  bool refuse_plain_ = false;  // TLS_ONLY and this connection is plain HTTP
  std::string remote_;
  // The request log's view of the request in progress.
  bool logged_ = true;  // its line is written (or there is no request)
  Clock::time_point started_;
  std::chrono::system_clock::time_point started_at_;
  RequestNote note_;
  unsigned reply_status_ = 0;
  std::string reply_body_;
  int tally_calls_ = 0;
};

class ServerImpl {
 public:
  ServerImpl(HeadHandler router, std::optional<TlsServerConfig> tls)
      : router_(std::move(router)), tls_(std::move(tls)), acceptor_(net::make_strand(ioc_)) {}

  // Binds 0.0.0.0:14999, dual-stack where the system offers it; where an
  // IPv6 socket cannot take IPv4 too, an IPv4 listener instead, so that IPv4
  // clients are never refused by a server that reports itself running.
  std::string Listen() {
    beast::error_code ec;
    auto try_open = [&](const tcp::endpoint& ep, bool dual) {
      ec = {};
      acceptor_.open(ep.protocol(), ec);
      if (ec) return false;
      if (dual) acceptor_.set_option(net::ip::v6_only(false), ec);
#if LR_LISTEN_REUSE_ADDRESS
      // Lets a restarted server bind while old connections sit in TIME_WAIT;
      // it never lets two listeners share the port here.
      if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
#endif
#if LR_LISTEN_EXCLUSIVE_ADDRESS
      // Windows otherwise lets another process bind the port on a specific
      // address (127.0.0.1, the LAN address) over this wildcard listener
      // and take its connections.
      if (!ec) {
        acceptor_.set_option(
            net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
      }
#endif
      if (!ec) acceptor_.bind(ep, ec);
      if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
      if (ec) {
        beast::error_code ignored;
        acceptor_.close(ignored);
        return false;
      }
      return true;
    };
    if (try_open(tcp::endpoint(tcp::v6(), texts::kListenPort), true)) return {};
    const beast::error_code v6_error = ec;
    if (try_open(tcp::endpoint(tcp::v4(), texts::kListenPort), false)) return {};
    if (ec == net::error::address_family_not_supported) ec = v6_error;
    return std::string(texts::kErrorStartingServer) + std::string(texts::kListenCause) +
           ec.message();
  }

  void Run() {
    DoAccept();
    const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] { RunLoop(); });
    }
  }

  std::optional<std::string> Shutdown(Clock::time_point deadline) {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard<std::mutex> lock(mu_);
      shutting_down_ = true;
      for (auto& [ptr, weak] : sessions_) {
        // A session already being destroyed cannot be locked; skip it.
        if (auto self = weak.lock()) live.push_back(std::move(self));
      }
    }
    net::post(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    for (auto& s : live) s->CloseIfIdle();
    live.clear();
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return sessions_.empty(); })) {
      return std::string(texts::kDeadlineExceeded);
    }
    lock.unlock();
    // Every connection has ended, so the I/O threads have nothing left to
    // serve: they are stopped and joined, and the process ends without
    // threads it has lost track of. (After a missed deadline they stay, as
    // work still running may need them.)
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return std::nullopt;
  }

  bool ShuttingDown() {
    std::lock_guard<std::mutex> lock(mu_);
    return shutting_down_;
  }

  void Register(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.emplace(s, std::move(w));
  }

  void Unregister(Session* s) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(s);
    if (sessions_.empty()) cv_.notify_all();
  }

  const HeadHandler& router() const { return router_; }
  const std::optional<TlsServerConfig>& tls() const { return tls_; }

 private:
  void DoAccept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == net::error::operation_aborted || ShuttingDown()) return;
        if (Temporary(ec)) {
          // Out of descriptors or memory: back off and keep serving.
          auto timer = std::make_shared<net::steady_timer>(ioc_, std::chrono::milliseconds(50));
          timer->async_wait([this, timer](beast::error_code) { DoAccept(); });
          return;
        }
        FatalLine(std::string(texts::kErrorRunningServer) + ec.message());
      }
      auto session = std::make_shared<Session>(std::move(s), *this);
      Register(session.get(), session);
      if (ShuttingDown()) {
        // Accepted in the race with the shutdown: not served.
        return;
      }
      session->Start();
      DoAccept();
    });
  }

  // A fault that escapes a connection's handler (memory exhausted inside the
  // parser, say) unwinds that handler alone, and with it the last hold on
  // its connection, which closes; the thread logs it and goes on serving.
  void RunLoop() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        LogLine(std::string(texts::kFaultServingConnection) + e.what());
      } catch (...) {
        LogLine(std::string(texts::kFaultServingConnection) + "unknown exception");
      }
    }
  }

  static bool Temporary(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == net::error::connection_aborted ||
           ec == net::error::connection_reset || ec == net::error::try_again;
  }

  HeadHandler router_;
  std::optional<TlsServerConfig> tls_;
  net::io_context ioc_;
  // The I/O threads run until the shutdown stops them, even when nothing is
  // pending: once the acceptor is closed, a request whose reply was lost to
  // the write limit has no operation in the io_context while its blocking
  // work runs on, and that work's completion must still find a thread.
  net::executor_work_guard<net::io_context::executor_type> keep_running_{ioc_.get_executor()};
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Session*, std::weak_ptr<Session>> sessions_;
  bool shutting_down_ = false;
};

Session::Session(tcp::socket socket, ServerImpl& server)
    : stream_(std::move(socket)),
      write_timer_(stream_.get_executor()),
      read_timer_(stream_.get_executor()),
      server_(server) {
  detecting_ = server_.tls().has_value();
  beast::error_code ec;
  const auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
}

Session::~Session() { server_.Unregister(this); }

bool Session::RequestHasBody() const {
  if (parser_->chunked()) return true;
  const auto len = parser_->content_length();
  return len && *len > 0 && !parser_->is_done();
}

// Passes over the rest of the request's body when all of it is in the
// buffer already; true when the request is then complete.
bool Session::SkipBufferedBody() {
  if (parser_->chunked()) return false;
  const auto left = parser_->content_length_remaining();
  if (!left || *left > buffer_.size()) return false;
  buffer_.consume(static_cast<std::size_t>(*left));
  return true;
}

// Waits for a request's first bytes with none in progress, so that a
// shutdown closes the connection at once. A new connection waits within its
// first request's read limit, which counts from the connection's start; a
// kept-alive one within the idle limit, and its next request's read limit
// counts from the first byte.
void Session::WaitForRequest(bool first) {
  busy_ = false;
  if (server_.ShuttingDown()) return Close();
  const Clock::time_point now = Clock::now();
  if (buffer_.size() > 0) return ReadRequest(now + kReadTimeout);  // pipelined bytes
  const std::optional<Clock::time_point> from_start =
      first ? std::optional<Clock::time_point>(now + kReadTimeout) : std::nullopt;
  AwaitFirstBytes(from_start);
}

void Session::AwaitFirstBytes(std::optional<Clock::time_point> from_start) {
  stream_.expires_at(from_start ? *from_start : Clock::now() + kIdleTimeout);
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this(), from_start](
                                                           beast::error_code ec, std::size_t n) {
    if (ec) return self->Close();
    self->buffer_.commit(n);
    if (self->detecting_) return self->OnFirstBytes(*from_start);
    self->ReadRequest(from_start ? *from_start : Clock::now() + kReadTimeout);
  });
}

// The connection's first bytes tell TLS from plain HTTP. A TLS handshake
// runs within the first request's read limit and leaves the connection
// waiting for that request, as a new plain one waits; a shutdown closes it
// meanwhile like any connection with no request in progress.
void Session::OnFirstBytes(Clock::time_point read_deadline) {
  detecting_ = false;
  const auto* first = static_cast<const unsigned char*>(buffer_.data().data());
  if (first[0] != kTlsHandshakeRecord) {
    refuse_plain_ = server_.tls()->only;
    return ReadRequest(read_deadline);
  }
  stream_.StartTls(*server_.tls()->context);
  stream_.expires_at(read_deadline);
  stream_.tls().async_handshake(
      net::ssl::stream_base::server, buffer_.data(),
      [self = shared_from_this(), read_deadline](beast::error_code ec, std::size_t used) {
        if (ec) return self->Close();
        self->buffer_.consume(used);
        if (self->server_.ShuttingDown()) return self->Close();
        if (self->buffer_.size() > 0) return self->ReadRequest(read_deadline);
        self->AwaitFirstBytes(read_deadline);
      });
}

void Session::ReadRequest(Clock::time_point read_deadline) {
  busy_ = true;
  lost_ = false;
  body_timed_out_ = false;
  with_body_ = nullptr;
  started_ = Clock::now();
  started_at_ = std::chrono::system_clock::now();
  note_ = {};
  reply_status_ = 0;
  reply_body_.clear();
  tally_calls_ = 0;
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(boost::none);  // bounded by the read time limit alone
  read_deadline_ = read_deadline;
  stream_.expires_at(read_deadline_);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(beast::error_code ec) {
  logged_ = false;  // a request to log, unless the connection merely ended
  if (ec == http::error::header_limit) {
    keep_alive_ = false;
    HttpResponse res = PlainTextReply(431, texts::kHeaderTooLarge);
    write_deadline_ = Clock::now() + kWriteTimeout;
    return SendReply(std::move(res));
  }
  if (ec) {
    // End of stream, timeout, reset: nothing to answer. A malformed request
    // gets a plain 400 as a courtesy when the socket is still there.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      keep_alive_ = false;
      write_deadline_ = Clock::now() + kWriteTimeout;
      return SendReply(PlainTextReply(400, texts::kBadRequest));
    }
    logged_ = true;
    return Close();
  }

  write_deadline_ = Clock::now() + kWriteTimeout;
  ArmWriteTimer();

  if (refuse_plain_) {
    // TLS_ONLY: plain HTTP reaches neither the gate nor Tally, and its body
    // is not read.
    keep_alive_ = false;
    return SendReply(PlainTextReply(403, texts::kHttpsRequired));
  }

  const HttpRequestHead& head = parser_->get().base();
  keep_alive_ = parser_->get().keep_alive();

  if (head.method() == http::verb::options && head.target() == "*") {
    note_.kind = RequestNote::Kind::kOptions;
    HttpResponse res{http::status::ok, head.version()};
    res.content_length(0);
    return SendReply(std::move(res));
  }

  HeadStep step;
  try {
    step = server_.router()(head);
  } catch (const std::exception& e) {
    return Fault(e.what());
  } catch (...) {
    return Fault("unknown exception");
  }
  note_ = std::move(step.note);
  if (step.reply) return SendReply(std::move(*step.reply));
  with_body_ = std::move(step.with_body);

  // A body announced larger than the cap is never read, nor is "100
  // Continue" sent for it: the endpoint answers it as unreadable.
  if (const auto len = parser_->content_length(); len && *len > kMaxBodyBytes) {
    return OnBody(http::error::body_limit);
  }

  // A client that waits for "100 Continue" before sending its body gets it
  // now that the body is wanted.
  if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    stream_.expires_at(write_deadline_);
    return http::async_write(stream_, *cont,
                             [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                               if (wec) return self->OnBody(wec);
                               self->ReadBody();
                             });
  }
  ReadBody();
}

void Session::ArmWriteTimer() {
  write_timer_.expires_at(write_deadline_);
  write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;  // cancelled or moved: the reply went out in time
    // A body still being read is ended by the read limit, which never falls
    // later than this one; its reply then gets a moment of grace.
    if (self->reading_body_) return;
    self->lost_ = true;
    self->Close();
  });
}

void Session::ReadBody() {
  // The read limit ends the body read without closing the connection, so
  // that the endpoint can still answer "Unable to read body".
  stream_.expires_never();
  parser_->body_limit(kMaxBodyBytes);  // a chunked body, counted as it comes
  read_timer_.expires_at(read_deadline_);
  read_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->reading_body_) return;  // the body arrived in time
    self->body_timed_out_ = true;
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
  reading_body_ = true;
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->reading_body_ = false;
                     self->read_timer_.cancel();
                     self->OnBody(ec);
                   });
}

void Session::OnBody(beast::error_code ec) {
  if (lost_ || closed_) return LogRequest(RequestRecord::Delivery::kFailed);
  RequestBody body;
  body.ok = !ec;
  if (ec) {
    keep_alive_ = false;  // the stream is no longer in step with the requests
    if (body_timed_out_) {
      // The read limit ends a few moments before the write limit (it counts
      // from the start of the request, the write limit from the end of its
      // header); give the "Unable to read body" reply the time to go out.
      write_deadline_ = std::max(write_deadline_, Clock::now() + std::chrono::seconds(1));
      ArmWriteTimer();
    }
  } else {
    body.bytes = std::move(parser_->get().body());
  }
  Outcome outcome;
  try {
    outcome = with_body_(parser_->get().base(), std::move(body));
  } catch (const std::exception& e) {
    return Fault(e.what());
  } catch (...) {
    return Fault("unknown exception");
  }
  RunOutcome(std::move(outcome));
}

void Session::RunOutcome(Outcome outcome) {
  note_ = std::move(outcome.note);
  if (outcome.reply) return SendReply(std::move(*outcome.reply));
  // Blocking work on a thread of its own; the reply comes back to the strand.
  try {
    StartWorker(std::move(outcome.work));
  } catch (const std::system_error& e) {
    Fault(e.what());  // no thread to be had: this request alone fails
  }
}

void Session::StartWorker(BlockingReply work) {
  std::thread([self = shared_from_this(), work = std::move(work)] {
    std::optional<HttpResponse> res;
    std::string fault;
    ResetTallyCallsOnThisThread();
    try {
      res = work();
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    const int tally_calls = TallyCallsOnThisThread();
    net::post(self->stream_.get_executor(),
              [self, res = std::move(res), fault, tally_calls]() mutable {
                self->tally_calls_ = tally_calls;
                if (!res) return self->Fault(fault.c_str());
                self->SendReply(std::move(*res));
              });
  }).detach();
}

void Session::SendReply(HttpResponse res) {
  reply_status_ = res.result_int();
  if (res.body().size() <= kLoggedReplyBytes && RequestLogRunning()) reply_body_ = res.body();
  if (lost_ || closed_) {  // the write limit passed: the reply is dropped
    return LogRequest(lost_ ? RequestRecord::Delivery::kLost : RequestRecord::Delivery::kFailed);
  }
  // A body left unread would be taken for the next request: close instead,
  // unless all of it came in with the header (a refused request's small
  // body, mostly); the reply is settled, so passing over it reads nothing
  // that could change it, and the connection stays open.
  if (parser_ && parser_->is_header_done() && !parser_->is_done() && RequestHasBody() &&
      !SkipBufferedBody()) {
    keep_alive_ = false;
  }
  if (server_.ShuttingDown()) keep_alive_ = false;
  if (parser_ && parser_->is_header_done()) res.version(parser_->get().version());
  res.keep_alive(keep_alive_);
  res.set(http::field::date, HttpDate());
  auto msg = std::make_shared<HttpResponse>(std::move(res));
  stream_.expires_at(write_deadline_);
  http::async_write(
      stream_, *msg,
      [self = shared_from_this(), msg](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
}

void Session::OnWritten(beast::error_code ec) {
  write_timer_.cancel();
  using Delivery = RequestRecord::Delivery;
  LogRequest(!ec ? Delivery::kSent : lost_ ? Delivery::kLost : Delivery::kFailed);
  if (ec) return Close();
  if (!keep_alive_) return LingeringClose();
  WaitForRequest(false);
}

// Closing a socket with unread input makes the system reset the connection,
// and a reset can destroy the reply before the client reads it (a 431 sent
// while the client still uploads its header, say). So: stop sending, read
// and drop what still comes for a moment, then close.
void Session::LingeringClose() {
  if (closed_) return;
  if (stream_.is_tls()) {
    // TLS ends with its close_notify both ways; the wait for the client's
    // is the same moment of grace.
    stream_.expires_after(kLingerTime);
    return stream_.tls().async_shutdown(
        [self = shared_from_this()](beast::error_code) { self->Close(); });
  }
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  Drain();
}

void Session::Drain() {
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->Close();
                            self->Drain();
                          });
}

void Session::Fault(const char* what) {
  LogLine(std::string(texts::kFaultServing) + remote_ + ": " + what);
  LogRequest(RequestRecord::Delivery::kFailed);
  Close();
}

// One line per request in the request log, when its fate is settled.
void Session::LogRequest(RequestRecord::Delivery delivery) {
  if (logged_) return;
  logged_ = true;
  if (!RequestLogRunning()) return;
  RequestRecord r;
  r.start = started_at_;
  r.client = remote_;
  r.note = std::move(note_);
  r.http_status = reply_status_;
  r.reply_body = std::move(reply_body_);
  r.delivery = delivery;
  r.tally_calls = tally_calls_;
  r.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  RecordRequest(std::move(r));
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  write_timer_.cancel();
  read_timer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.socket().close(ignored);
}

// The server lives for the rest of the process once started (it is started
// at most once): blocking work still running after a shutdown deadline keeps
// references to its connection, so the server is never torn down under it.
class ServerHandle final : public HttpServer {
 public:
  explicit ServerHandle(ServerImpl* impl) : impl_(impl) {}
  std::optional<std::string> Shutdown(Clock::time_point deadline) override {
    return impl_->Shutdown(deadline);
  }

 private:
  ServerImpl* impl_;
};

}  // namespace

ServerStart startHTTPServer() {
  static ServerImpl* impl = nullptr;
  ServerStart result;
  TlsSetup tls = LoadTlsFromRegistry();
  if (tls.error) {
    result.error = std::string(texts::kErrorStartingServer) + *tls.error;
    return result;
  }
  const bool tls_on = tls.config.has_value();
  const bool tls_only = tls_on && tls.config->only;
  auto* candidate = new ServerImpl(RegisterRoutes(), std::move(tls.config));
  if (std::string err = candidate->Listen(); !err.empty()) {
    delete candidate;
    result.error = std::move(err);
    return result;
  }
  impl = candidate;
  LogLine(texts::kStartingServer);
  if (tls_on) LogLine(tls_only ? texts::kTlsServingOnly : texts::kTlsServingBoth);
  impl->Run();
  result.server = std::make_unique<ServerHandle>(impl);
  return result;
}

}  // namespace lr
