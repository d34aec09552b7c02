// The channel to Tally.
//
// Each call opens its own connection and closes it when the reply has been
// read: calls never wait for one another, and nothing is shared between them.
// No time limit applies anywhere, and the reply body may be of any size: it
// is handed on in pieces as it arrives, never held whole.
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
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "gateway/reply_limits.h"
#include "gateway/reply_reader.h"
#include "gateway/texts.h"
#include "gateway/transport.h"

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

std::optional<std::string> Call(std::string_view xmlContent, ReplySink& sink,
                                const ReplyLimits& limits) {
  tcp::socket socket(BlockingContext());
  beast::error_code ec;

  const tcp::endpoint tally(asio::ip::make_address_v4(std::string(tx::kTallyHost)), tx::kTallyPort);
  // Tally writes faster than the reply is decoded: a wide receive window
  // lets it hand the reply over in long stretches instead of waiting on
  // each read. A system that refuses the size keeps its own.
  socket.open(tcp::v4(), ec);
  if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(kReceiveWindowBytes), ec);
  socket.connect(tally, ec);
  if (ec) return RequestFailed(Format(tx::kDialFailed, {Cause(ec)}));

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
  if (ec) return RequestFailed(Format(tx::kWriteFailed, {Cause(ec)}));

  // The buffer holds what the parser has not taken yet: at most a line of
  // the head, a chunk line or the trailer (the cap), with a read's worth of
  // room beside it. Reads fill up to kReadBytes at a time.
  beast::flat_buffer buffer(limits.httpLineBytes + kReadBytes);
  buffer.reserve(kReadBytes);
  http::response_parser<SinkBody> parser;
  parser.body_limit(boost::none);  // replies of any size
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(limits.httpLineBytes, std::numeric_limits<std::uint32_t>::max())));
  http::read_header(socket, buffer, parser, ec);
  if (ec) {
    if (IsEndOfStream(ec)) return RequestFailed(tx::kEOF);  // closed before a reply
    if (ec == http::error::partial_message) return RequestFailed(tx::kUnexpectedEOF);
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
      return RequestFailed(Format(tx::kMalformedReply, {Cause(ec)}));
    }
    return RequestFailed(Format(tx::kReadFailed, {Cause(ec)}));
  }

  sink.Head(parser.get()[http::field::content_type]);

  // The head has arrived: from here on a failure is the body read's own.
  // The body goes to the sink straight from the read buffer, as it arrives.
  parser.get().body() = &sink;
  http::read(socket, buffer, parser, ec);
  if (ec) {
    if (ec == http::error::partial_message || IsEndOfStream(ec)) {
      return std::string(tx::kUnexpectedEOF);
    }
    if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
      return Format(tx::kMalformedReply,
                    {Format(tx::kLineTooLong, {std::to_string(limits.httpLineBytes)})});
    }
    return Cause(ec);
  }

  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  return std::nullopt;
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
