// A connection's stream: plain TCP, or TLS over it once the first bytes have
// shown a handshake (StartsTlsHandshake in http_parts.h). Either way the
// deadlines are the TCP stream's (Beast applies them to every read and write
// beneath TLS too), and the socket is the same.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <optional>
#include <utility>

// Windows acknowledges by its ACK frequency (SIO_TCP_SET_ACK_FREQUENCY),
// declared after Winsock, which Asio has brought in by here.
#if __has_include(<mstcpip.h>)
#include <mstcpip.h>
#endif

namespace lr {

class ConnStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using Clock = std::chrono::steady_clock;
  using executor_type = boost::beast::tcp_stream::executor_type;
  // Beast's flat_stream gathers a reply's buffers into one TLS record write.
  using TlsStream = boost::beast::flat_stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

  explicit ConnStream(tcp::socket socket) : plain_(std::move(socket)) {}

  executor_type get_executor() { return tcp_layer().get_executor(); }
  boost::beast::tcp_stream& tcp_layer() { return tls_ ? tls_->next_layer().next_layer() : *plain_; }
  tcp::socket& socket() { return tcp_layer().socket(); }
  void expires_at(Clock::time_point t) { tcp_layer().expires_at(t); }
  void expires_after(Clock::duration d) { tcp_layer().expires_after(d); }
  void expires_never() { tcp_layer().expires_never(); }

  bool is_tls() const { return tls_.has_value(); }
  // Moves the connection under TLS; nothing may be pending on it.
  void StartTls(boost::asio::ssl::context& ctx) {
    // TLS writes its flights and the session tickets after a handshake in
    // several small records; waiting to coalesce them (Nagle) against the
    // client's delayed ACK would cost each new connection tens of
    // milliseconds.
    boost::beast::error_code ignored;
    plain_->socket().set_option(tcp::no_delay(true), ignored);
    // Windows has no one-off quick ACK (see AckNow): a segment each for the
    // handshake's ACKs has the client's Finished acknowledged as it comes.
    SetAckFrequency(1);
    tls_.emplace(std::move(*plain_), ctx);
    plain_.reset();
  }
  boost::asio::ssl::stream<boost::beast::tcp_stream>& tls() { return tls_->next_layer(); }

  // Acknowledges at once what has come in. A TLS 1.3 handshake ends with the
  // client's Finished, which the server has nothing to answer (it sends no
  // session tickets); a client that holds its request back until that is
  // acknowledged (Nagle) would otherwise wait for the delayed ACK, some 40
  // ms per new connection.
  void AckNow() {
#if defined(TCP_QUICKACK)
    boost::beast::error_code ignored;
    socket().set_option(
        boost::asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_QUICKACK>(true), ignored);
#elif defined(SIO_TCP_SET_ACK_FREQUENCY)
    // The Finished was acknowledged as it came (StartTls); the requests
    // that follow are acknowledged as the system does by default.
    SetAckFrequency(kDefaultAckFrequency);
#endif
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) return tls_->async_read_some(b, std::move(handler));
          plain_->async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) return tls_->async_write_some(b, std::move(handler));
          plain_->async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
#if defined(SIO_TCP_SET_ACK_FREQUENCY)
  // Windows' own: an ACK for every second segment, or when its timer ends.
  static constexpr unsigned long kDefaultAckFrequency = 2;

  // Acknowledges every `segments`-th segment from now on; a system that
  // refuses keeps its own. Windows only.
  void SetAckFrequency(unsigned long segments) {
    DWORD value = segments;
    DWORD returned = 0;
    ::WSAIoctl(socket().native_handle(), SIO_TCP_SET_ACK_FREQUENCY, &value, sizeof value, nullptr,
               0, &returned, nullptr, nullptr);
  }
#else
  void SetAckFrequency(unsigned long) {}
#endif

  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<TlsStream> tls_;
};

}  // namespace lr
