// The channel to Tally.
//
// Each call has a connection to itself while it runs: calls never wait for
// one another. A connection Tally leaves open after a reply read whole is
// kept for a while, and a later call may take it instead of opening one of
// its own; that is all the calls share. No time limit applies anywhere, and
// the reply body may be of any size: it is handed on in pieces as it
// arrives, never held whole.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "gateway/reply_limits.h"
#include "gateway/reply_reader.h"
#include "gateway/texts.h"
#include "gateway/transport.h"
#include "platform/socket_peek.h"

namespace lr {
namespace {

namespace tx = gateway_texts;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The system's texts start in lower case; the OS's descriptions
// ("Connection refused") are brought in line.
std::string Cause(const beast::error_code& ec) {
  std::string m = ec.message();
  if (m.size() >= 2 && m[0] >= 'A' && m[0] <= 'Z' && m[1] >= 'a' && m[1] <= 'z') {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

std::string RequestFailed(std::string_view cause) { return Format(tx::kRequestFailed, {cause}); }

// Each read of the reply takes up to this much at once.
constexpr size_t kReadBytes = kReplyPieceBytes;

// The socket's receive buffer for a reply.
constexpr int kReceiveWindowBytes = 4 << 20;

// A body that hands each piece of the reply to a ReplySink as the parser
// takes it from the read buffer, keeping none of it.
struct SinkBody {
  using value_type = ReplySink*;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& sink) : sink_(sink) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        if (b.size() == 0) continue;
        sink_->Piece(std::string_view(static_cast<const char*>(b.data()), b.size()));
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& sink_;
  };
};

bool IsEndOfStream(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof;
}

// The calls' sockets are used only by blocking operations, which never run
// the context: one context serves them all. A context of their own would
// cost each call an epoll instance, an eventfd and a timerfd, made and
// closed again. Never destroyed, so that a call still running at exit
// keeps it.
asio::io_context& BlockingContext() {
  static asio::io_context& io = *new asio::io_context();
  return io;
}

using Clock = std::chrono::steady_clock;

// How long a connection Tally left open is kept for a later call, and how
// many are kept at most. A sync's calls follow one another within
// milliseconds, so a short time keeps nearly all the gain, and a connection
// is never taken up long after Tally last answered on it.
constexpr auto kKeptFor = std::chrono::seconds(2);
constexpr size_t kMaxKept = 16;

// A kept connection that Tally closed after its first reply suggests a
// Tally that closes connections after replying without saying so. Such a
// Tally's close can cross a request sent on the connection and lose it, so
// then no connection is kept for a while. One that has carried two replies
// shows a Tally that keeps its connections: if it is found closed, Tally
// ended it (its idle time, a restart), and it is only let go.
constexpr auto kKeepNoneFor = std::chrono::seconds(60);

// A connection to Tally, how many replies it has carried, and the buffer its
// replies are read through, which goes with it from one call to the next.
struct Connection {
  tcp::socket socket;
  int replies = 0;
  beast::flat_buffer buffer;
};

// Whether Tally has neither closed a kept connection nor sent anything on it
// since its last reply. Only a connection that is quiet and open can carry a
// new request.
bool StillOpen(tcp::socket& socket) {
  return platform::SocketQuiet(static_cast<platform::NativeSocket>(socket.native_handle()));
}

// Connections Tally left open after a reply read whole, newest last.
class KeptConnections {
 public:
  // The newest kept connection that is still open, if any. Those past their
  // time, and those Tally has closed, are closed on the way.
  std::optional<Connection> Take() {
    while (true) {
      std::optional<Connection> taken;
      std::vector<Idle> expired;  // closed after the lock is let go
      {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mu_);
        while (!idle_.empty() && now - idle_.front().since > kKeptFor) {
          expired.push_back(std::move(idle_.front()));
          idle_.pop_front();
        }
        if (idle_.empty()) return std::nullopt;
        taken.emplace(std::move(idle_.back().connection));
        idle_.pop_back();
      }
      if (StillOpen(taken->socket)) return taken;
      if (taken->replies < 2) ClosedByTally();
    }
  }

  void Keep(Connection connection) {
    std::optional<Idle> dropped;  // the oldest, when all places are taken
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (now < keepNoneUntil_) return;
    if (idle_.size() >= kMaxKept) {
      dropped.emplace(std::move(idle_.front()));
      idle_.pop_front();
    }
    idle_.push_back({std::move(connection), now});
  }

  // Tally closed a connection it had left open, after its first reply or
  // without answering the request sent on it: none is kept for a while.
  void ClosedByTally() { Clear(Clock::now() + kKeepNoneFor); }

  void Forget() { Clear(Clock::time_point()); }

 private:
  void Clear(Clock::time_point keepNoneUntil) {
    std::deque<Idle> idle;  // closed after the lock is let go
    std::lock_guard<std::mutex> lock(mu_);
    keepNoneUntil_ = keepNoneUntil;
    idle.swap(idle_);
  }

  struct Idle {
    Connection connection;
    Clock::time_point since;  // the last reply's end
  };
  std::mutex mu_;
  std::deque<Idle> idle_;
  Clock::time_point keepNoneUntil_;
};

// Never destroyed, like the context its sockets belong to.
KeptConnections& Kept() {
  static KeptConnections& kept = *new KeptConnections();
  return kept;
}

struct Exchanged {
  std::optional<std::string> err;  // the call's error
  // A kept connection that Tally had closed without taking the request.
  bool stale = false;
  // The reply was read whole, nothing followed it, and Tally keeps the
  // connection open.
  bool reusable = false;
};

// One request and its reply on a connected socket.
//
// On a kept connection, two ends show that Tally did not take the request,
// which may then go out again: the request could not be written whole, or
// the connection was reset before a byte of the reply came (a connection is
// reset when it is closed with what was sent on it still unread). A plain
// close before the reply proves nothing: Tally may have read the request
// whole, and acted on it. That stays the call's error, as on a new
// connection.
Exchanged Exchange(Connection& connection, bool kept, std::string_view xmlContent, ReplySink& sink,
                   const ReplyLimits& limits) {
  tcp::socket& socket = connection.socket;
  beast::error_code ec;

  // The body is sent from the caller's bytes, without a copy.
  http::request<http::span_body<const char>> req;
  req.method(http::verb::post);
  req.target(std::string(tx::kTallyTarget));
  req.version(11);
  req.set(http::field::host, std::string(tx::kTallyHostHeader));
  req.set(http::field::content_type, std::string(tx::kTallyContentType));
  req.body() = http::span_body<const char>::value_type(xmlContent.data(), xmlContent.size());
  req.prepare_payload();  // Content-Length, also when the body is empty

  http::write(socket, req, ec);
  if (ec) {
    if (kept) {
      Kept().ClosedByTally();
      return {.stale = true};
    }
    return {.err = RequestFailed(Format(tx::kWriteFailed, {Cause(ec)}))};
  }

  // The buffer holds what the parser has not taken yet: at most a line of
  // the head, a chunk line or the trailer (the cap), with a read's worth of
  // room beside it. Reads fill up to kReadBytes at a time.
  beast::flat_buffer& buffer = connection.buffer;
  buffer.clear();
  buffer.max_size(limits.httpLineBytes + kReadBytes);
  buffer.reserve(kReadBytes);
  http::response_parser<SinkBody> parser;
  parser.body_limit(boost::none);  // replies of any size
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(limits.httpLineBytes, std::numeric_limits<std::uint32_t>::max())));
  http::read_header(socket, buffer, parser, ec);
  if (ec) {
    if (kept && (IsEndOfStream(ec) || ec == asio::error::connection_reset)) Kept().ClosedByTally();
    if (kept && ec == asio::error::connection_reset && !parser.got_some() && buffer.size() == 0) {
      return {.stale = true};
    }
    if (IsEndOfStream(ec)) return {.err = RequestFailed(tx::kEOF)};  // closed before a reply
    if (ec == http::error::partial_message) return {.err = RequestFailed(tx::kUnexpectedEOF)};
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
      return {.err = RequestFailed(Format(tx::kMalformedReply, {Cause(ec)}))};
    }
    return {.err = RequestFailed(Format(tx::kReadFailed, {Cause(ec)}))};
  }

  sink.Head(parser.get()[http::field::content_type]);

  // The head has arrived: from here on a failure is the body read's own.
  // The body goes to the sink straight from the read buffer, as it arrives.
  parser.get().body() = &sink;
  http::read(socket, buffer, parser, ec);
  if (ec) {
    if (ec == http::error::partial_message || IsEndOfStream(ec)) {
      return {.err = std::string(tx::kUnexpectedEOF)};
    }
    if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
      return {.err = Format(tx::kMalformedReply,
                            {Format(tx::kLineTooLong, {std::to_string(limits.httpLineBytes)})})};
    }
    return {.err = Cause(ec)};
  }
  return {.reusable = parser.keep_alive() && buffer.size() == 0};
}

// After a call that succeeded: the connection is kept if Tally keeps it
// open, else closed.
void Release(Connection connection, bool reusable) {
  ++connection.replies;
  if (reusable) {
    // A buffer that grew past a read's worth for a long line is not kept
    // at that size.
    if (connection.buffer.capacity() > kReadBytes) connection.buffer = beast::flat_buffer();
    return Kept().Keep(std::move(connection));
  }
  beast::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection.socket.close(ignored);
}

std::optional<std::string> Call(std::string_view xmlContent, ReplySink& sink,
                                const ReplyLimits& limits) {
  beast::flat_buffer buffer;
  if (std::optional<Connection> kept = Kept().Take()) {
    Exchanged r = Exchange(*kept, true, xmlContent, sink, limits);
    if (!r.stale) {
      if (!r.err) Release(std::move(*kept), r.reusable);
      return r.err;
    }
    // Tally had closed it without taking the request, which goes out again
    // on a connection of its own (through the same buffer).
    buffer = std::move(kept->buffer);
  }

  Connection connection{tcp::socket(BlockingContext()), 0, std::move(buffer)};
  tcp::socket& socket = connection.socket;
  beast::error_code ec;

  const tcp::endpoint tally(asio::ip::make_address_v4(std::string(tx::kTallyHost)), tx::kTallyPort);
  // Tally writes faster than the reply is decoded: a wide receive window
  // lets it hand the reply over in long stretches instead of waiting on
  // each read. A system that refuses the size keeps its own.
  socket.open(tcp::v4(), ec);
  if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(kReceiveWindowBytes), ec);
  socket.connect(tally, ec);
  if (ec) return RequestFailed(Format(tx::kDialFailed, {Cause(ec)}));

  Exchanged r = Exchange(connection, false, xmlContent, sink, limits);
  if (!r.err) Release(std::move(connection), r.reusable);
  return r.err;
}

// Keeps the whole body, for TallyNetworkCall.
class WholeBody : public ReplySink {
 public:
  explicit WholeBody(TallyCallResult& r) : r_(r) {}
  void Head(std::string_view contentType) override { r_.ContentType = contentType; }
  void Piece(std::string_view bytes) override { r_.Body.append(bytes); }

 private:
  TallyCallResult& r_;
};

}  // namespace

std::optional<std::string> TallyStreamCall(std::string_view xmlContent, ReplySink& sink,
                                           const ReplyLimits& limits) {
  try {
    return Call(xmlContent, sink, limits);
  } catch (const std::exception& e) {
    return RequestFailed(e.what());
  } catch (...) {
    return RequestFailed(tx::kUnknownFault);
  }
}

void ForgetKeptTallyConnections() { Kept().Forget(); }

TallyCallResult TallyNetworkCall(std::string_view xmlContent, const ReplyLimits& limits) {
  TallyCallResult r;
  WholeBody body(r);
  r.Err = TallyStreamCall(xmlContent, body, limits);
  if (r.Err) {
    r.Body.clear();
    r.ContentType.clear();
  }
  return r;
}

}  // namespace lr
