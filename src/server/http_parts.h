// The server's pure parts: its fixed limits (limits.h), the Date header's text, the
// request parser that turns an over-long header field into a 431, and the
// first-byte test that tells TLS from plain HTTP. No I/O here.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/limits.h"

namespace lr {

// "Tue, 15 Dec 2026 14:12:53 GMT" for t.
std::string HttpDate(std::chrono::system_clock::time_point t);

// HttpDate(now), formatted at most once a second on each thread and kept
// for the rest of that second: a reply's Date then costs a comparison. The
// text stays valid on the calling thread until its next call.
std::string_view HttpDateCached(std::chrono::system_clock::time_point now);

// Whether a connection's first byte opens a TLS handshake record; no HTTP
// request starts with it (a method is a token of printable characters).
bool StartsTlsHandshake(unsigned char firstByte);

// Beast keeps each header field within 64 KiB and throws from deep inside a
// read when a request's field is longer, which would end the process. This
// parser refuses such a field as a header too large (431) instead, and so
// too a request with more than kMaxHeaderFields fields (a chunked body's
// trailer fields count with them).
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  static constexpr std::size_t kMaxField = 0xFFFF - 2;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  std::size_t fields_ = 0;
};

}  // namespace lr
