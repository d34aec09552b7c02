#include "server/http_parts.h"

#include <boost/beast/http/error.hpp>
#include <cstdio>

namespace lr {

std::string HttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto now = floor<seconds>(t);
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

bool StartsTlsHandshake(unsigned char first_byte) {
  // The content type of a TLS record that carries a handshake message.
  constexpr unsigned char kTlsHandshakeRecord = 0x16;
  return first_byte == kTlsHandshakeRecord;
}

void RequestParser::on_field_impl(boost::beast::http::field name,
                                  boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  if (name_string.size() > kMaxField || value.size() > kMaxField || ++fields_ > kMaxHeaderFields) {
    ec = boost::beast::http::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

}  // namespace lr
