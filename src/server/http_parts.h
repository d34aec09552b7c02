// The server's pure parts: its fixed limits, the Date header's text, the
// request parser that turns an over-long header field into a 431, and the
// first-byte test that tells TLS from plain HTTP. No I/O here.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lr {

// 10 s to read a whole request (from the start of reading it), 10 s from the
// end of its header to the end of its reply, 30 s idle between kept-alive
// requests, 1 MiB of header (431 beyond).
inline constexpr auto kReadTimeout = std::chrono::seconds(10);
inline constexpr auto kWriteTimeout = std::chrono::seconds(10);
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);
inline constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::size_t kReadChunk = 16 * 1024;
// The largest request body read. The read time limit alone would let a
// client with the key fill the memory in 10 seconds on a fast link (and a
// body is read whole, then copied while it is decoded), or end the process
// at once by announcing a length that cannot be reserved. A larger body is
// answered like any other unreadable body: 400 "Unable to read body".
inline constexpr std::uint64_t kMaxBodyBytes = 64ull << 20;
// How long a closing connection still reads and drops what comes in.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The most header fields one request may carry (431 beyond). A client's
// request has a dozen or so; each field costs the parser an allocation of
// its own, so without a count 1 MiB of tiny fields would hold some 20 MB.
inline constexpr std::size_t kMaxHeaderFields = 100;
// The most a connection's read buffer holds: the header limit and one read
// of the HTTP reader (64 KiB). Only bytes not yet parsed stay in it, so
// nothing valid needs more; a chunk's size line whose extension never ends
// is refused as an unreadable body when it fills the buffer.
inline constexpr std::size_t kMaxReadBuffer = kMaxHeaderBytes + 64 * 1024;
// Open connections: at most this many in all, and at most this many from
// one client address. An ERP may send all its traffic from one address, so
// that cap is well above any ERP's parallel syncs (the soak and the stalled
// Tally bench hold 1,000 from one address), and the total leaves room for
// another address when one holds its cap. A connection past either is
// closed as soon as it is accepted.
inline constexpr std::size_t kMaxConnections = 2048;
inline constexpr std::size_t kMaxConnectionsPerAddress = 1024;
// Refused connections are logged at most this often.
inline constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

// "Tue, 15 Dec 2026 14:12:53 GMT" for t.
std::string HttpDate(std::chrono::system_clock::time_point t);

// Whether a connection's first byte opens a TLS handshake record; no HTTP
// request starts with it (a method is a token of printable characters).
bool StartsTlsHandshake(unsigned char first_byte);

// Beast keeps each header field within 64 KiB and throws from deep inside a
// read when a request's field is longer, which would end the process. This
// parser refuses such a field as a header too large (431) instead, and so
// too a request with more than kMaxHeaderFields fields (a chunked body's
// trailer fields count with them).
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  static constexpr std::size_t kMaxField = 0xFFFF - 2;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  std::size_t fields_ = 0;
};

}  // namespace lr
