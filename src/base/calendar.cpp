/*
 * Converts between instants, dates and day counts through the C++20 chrono types, sharing no state
 * between calls.
 */
#include "base/calendar.h"

namespace lr {

CivilTime UtcCivilTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor, not truncation, keeps the time of day non-negative before 1970: half a second before
  // the epoch gives second -1, day -1 and 23:59:59.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{secs - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(tod.hours().count()),
          static_cast<unsigned>(tod.minutes().count()),
          static_cast<unsigned>(tod.seconds().count()),
          weekday{day}.c_encoding()};
}

int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // The month must be 1 to 12; 30 February 2023 comes out as 2 March.
  const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return static_cast<int64_t>(date.time_since_epoch().count());
}

bool IsCalendarDate(int year, int month, int day) {
  // Tested before the casts below, since a negative month would wrap to a large unsigned value.
  if (year < -32767 || year > 32767 || month < 1 || month > 12 || day < 1 || day > 31) {
    return false;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  return date.ok();
}

}  // namespace lr
