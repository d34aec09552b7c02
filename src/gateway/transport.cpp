// The channel to Tally.
//
// Each call opens its own connection and closes it when the reply has been
// read: calls never wait for one another, and nothing is shared between them.
// No time limit applies anywhere, and the reply body may be of any size: it
// is handed on in pieces as it arrives, never held whole.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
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

bool IsEndOfStream(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof;
}

std::optional<std::string> Call(std::string_view xmlContent, ReplySink& sink) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;

  const tcp::endpoint tally(asio::ip::make_address_v4(std::string(tx::kTallyHost)), tx::kTallyPort);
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

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // replies of any size
  parser.header_limit(1u << 20);   // generous for a reply head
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
  // The body goes to the sink a piece at a time, as it arrives.
  constexpr size_t kPieceBytes = size_t{64} << 10;
  const std::unique_ptr<char[]> piece(new char[kPieceBytes]);
  while (!parser.is_done()) {
    parser.get().body().data = piece.get();
    parser.get().body().size = kPieceBytes;
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (ec == http::error::partial_message || IsEndOfStream(ec)) {
        return std::string(tx::kUnexpectedEOF);
      }
      return Cause(ec);
    }
    const size_t n = kPieceBytes - parser.get().body().size;
    if (n != 0) sink.Piece(std::string_view(piece.get(), n));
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

std::optional<std::string> TallyStreamCall(std::string_view xmlContent, ReplySink& sink) {
  try {
    return Call(xmlContent, sink);
  } catch (const std::exception& e) {
    return RequestFailed(e.what());
  } catch (...) {
    return RequestFailed(tx::kUnknownFault);
  }
}

TallyCallResult TallyNetworkCall(std::string_view xmlContent) {
  TallyCallResult r;
  WholeBody body(r);
  r.Err = TallyStreamCall(xmlContent, body);
  if (r.Err) {
    r.Body.clear();
    r.ContentType.clear();
  }
  return r;
}

}  // namespace lr
