#include "server/http_parts.h"

#include <boost/beast/http/error.hpp>
#include <cstdio>

#include "base/calendar.h"

namespace lr {

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const CivilTime utc = UtcCivilTime(t);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[utc.Weekday], utc.Day,
                kMonths[utc.Month - 1], utc.Year, static_cast<int>(utc.Hour),
                static_cast<int>(utc.Minute), static_cast<int>(utc.Second));
  return buf;
}

bool StartsTlsHandshake(unsigned char firstByte) {
  // The content type of a TLS record that carries a handshake message.
  constexpr unsigned char kTlsHandshakeRecord = 0x16;
  return firstByte == kTlsHandshakeRecord;
}

void RequestParser::on_field_impl(boost::beast::http::field name,
                                  boost::beast::string_view nameString,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  if (nameString.size() > kMaxField || value.size() > kMaxField || ++fields_ > kMaxHeaderFields) {
    ec = boost::beast::http::error::header_limit;
    return;
  }
  get().insert(name, nameString, value);
}

}  // namespace lr
