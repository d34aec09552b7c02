// The server's pure parts: the Date header's text, the first-byte TLS test
// and the parser's refusal of an over-long header field and of too many
// fields.
#include "server/http_parts.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>
#include <thread>

namespace lr {
namespace {

TEST(HttpPartsTest, DateText) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    sys_seconds when;
    std::string want;
  } cases[] = {
      {"epoch", sys_days{1970y / January / 1}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"single-digit day, late", sys_days{2026y / December / 5} + 23h + 59min + 59s,
       "Sat, 05 Dec 2026 23:59:59 GMT"},
      {"leap day", sys_days{2024y / February / 29} + 12h + 3min + 4s,
       "Thu, 29 Feb 2024 12:03:04 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpDate(c.when), c.want) << c.name;
    // Parts of a second never show.
    EXPECT_EQ(HttpDate(c.when + milliseconds(999)), c.want) << c.name;
  }
}

// The per-second cache answers HttpDate's text for every time, whatever
// came before it on the thread: within a second, across a second's edge,
// with the clock stepped back, before 1970 (where a second's fraction
// rounds toward the past), and on a thread's first call.
TEST(HttpPartsTest, CachedDateTextIsTheDateTextOfEachTime) {
  using namespace std::chrono;
  const sys_time<milliseconds> base = sys_days{2026y / December / 31} + 23h + 59min + 59s;
  const sys_time<milliseconds> times[] = {
      base,
      base + 999ms,   // same second
      base + 1000ms,  // next second, next day and year
      base + 1001ms,
      base + 500ms,  // the clock stepped back a second
      base - 24h,    // and a day
      sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms,
      sys_days{1970y / January / 1} - 1ms,  // same second as the one before
      sys_days{1970y / January / 1},
      sys_days{1970y / January / 1} + 1ms,
  };
  for (const auto t : times) {
    EXPECT_EQ(HttpDateCached(t), HttpDate(t)) << t.time_since_epoch().count();
  }
  // A thread's first call, for the very second a cache never filled might
  // be taken to hold.
  std::string first;
  std::thread([&] { first = std::string(HttpDateCached(sys_days{1970y / January / 1})); }).join();
  EXPECT_EQ(first, "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpPartsTest, OnlyAHandshakeRecordStartsTls) {
  EXPECT_TRUE(StartsTlsHandshake(0x16));
  for (const unsigned char c : {'G', 'P', 'O', 'D', '\r', '\n', ' ', '\x15', '\x17', '\x80'}) {
    EXPECT_FALSE(StartsTlsHandshake(c)) << static_cast<int>(c);
  }
}

// Writes the request into a fresh parser; the error it ends with.
boost::beast::error_code Parse(const std::string& request) {
  RequestParser parser;
  parser.header_limit(kMaxHeaderBytes);
  boost::beast::error_code ec;
  std::string_view rest = request;
  while (!ec && !parser.is_done() && !rest.empty()) {  // the header, then the body
    rest.remove_prefix(parser.put(boost::asio::buffer(rest.data(), rest.size()), ec));
  }
  return ec;
}

TEST(HttpPartsTest, AHeaderFieldBeyondBeastsLimitIsAHeaderTooLarge) {
  const std::string at_limit(RequestParser::kMaxField, 'a');
  const std::string beyond(RequestParser::kMaxField + 1, 'a');
  const auto request = [](const std::string& name, const std::string& value) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + name + ": " + value + "\r\nContent-Length: 0\r\n\r\n";
  };
  EXPECT_FALSE(Parse(request("X-Long", at_limit)));
  EXPECT_EQ(Parse(request("X-Long", beyond)), boost::beast::http::error::header_limit);
  EXPECT_EQ(Parse(request(std::string(RequestParser::kMaxField + 1, 'n'), "v")),
            boost::beast::http::error::header_limit);
}

// The count of fields, at its limit and one past, however the fields are
// spread over the request: all in the header, or the last in a chunked
// body's trailer (whose fields Beast hands to the same hook).
TEST(HttpPartsTest, HeaderFieldsBeyondTheCountAreAHeaderTooLarge) {
  const auto fields = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return out;
  };
  // Host and Content-Length (or Transfer-Encoding) count among them.
  const auto plain = [&](size_t total) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + fields(total - 2) + "Content-Length: 0\r\n\r\n";
  };
  const auto with_trailer = [&](size_t total) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + fields(total - 3) +
           "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Trailer: t\r\n\r\n";
  };
  EXPECT_FALSE(Parse(plain(kMaxHeaderFields)));
  EXPECT_EQ(Parse(plain(kMaxHeaderFields + 1)), boost::beast::http::error::header_limit);
  EXPECT_FALSE(Parse(with_trailer(kMaxHeaderFields)));
  EXPECT_EQ(Parse(with_trailer(kMaxHeaderFields + 1)), boost::beast::http::error::header_limit);
}

}  // namespace
}  // namespace lr
