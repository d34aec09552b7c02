/*
 * Supplies the session's helpers for both ends of a request. Where TLS is offered, the first byte
 * picks it or plain HTTP; the parser then checks each field before storing it and fails with
 * header_limit, which the session answers with 431 while reading the header. Each reply's date
 * comes from a per-thread cache that reformats when the second changes.
 */
#include "server/http_parts.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <cstring>

#include "base/calendar.h"

namespace lr {

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const CivilTime utc = UtcCivilTime(t);
  // Indexed by Weekday, with 0 as Sunday, and by Month less 1.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[utc.Weekday], utc.Day,
                kMonths[utc.Month - 1], utc.Year, static_cast<int>(utc.Hour),
                static_cast<int>(utc.Minute), static_cast<int>(utc.Second));
  return buf;
}

std::string_view HttpDateCached(std::chrono::system_clock::time_point now) {
  // Per thread, so no lock; plain bytes, so nothing to destroy at the
  // thread's end.
  struct Cached {
    bool set;
    std::int64_t second;
    std::size_t size;
    char text[40];
  };
  thread_local Cached cached{};
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // A clock set back also differs and reformats; the flag covers a thread's first call, when
  // second is still a bare 0.
  if (!cached.set || cached.second != second) {
    const std::string text = HttpDate(now);
    // No terminator is kept: the size goes with the bytes, 29 for a four-digit year.
    cached.size = std::min(text.size(), sizeof cached.text);
    std::memcpy(cached.text, text.data(), cached.size);
    cached.second = second;
    cached.set = true;
  }
  return {cached.text, cached.size};
}

bool StartsTlsHandshake(unsigned char firstByte) {
  // The content type of a TLS record that carries a handshake message.
  constexpr unsigned char kTlsHandshakeRecord = 0x16;
  return firstByte == kTlsHandshakeRecord;
}

void RequestParser::on_field_impl(boost::beast::http::field name,
                                  boost::beast::string_view nameString,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  // Must come before insert, which throws on an oversized field: a value of 65533 bytes passes,
  // 65534 fails.
  if (nameString.size() > kMaxField || value.size() > kMaxField || ++fields_ > kMaxHeaderFields) {
    ec = boost::beast::http::error::header_limit;
    return;
  }
  get().insert(name, nameString, value);
}

}  // namespace lr
