// Calendar arithmetic, written once: the Gregorian calendar extended to
// every year, days counted from 1970-01-01, times in UTC.
#pragma once

#include <chrono>
#include <cstdint>

namespace lr {

// An instant's date and time of day, to the second.
struct CivilTime {
  int Year;
  unsigned Month;    // 1 to 12
  unsigned Day;      // 1 to 31
  unsigned Hour;     // 0 to 23
  unsigned Minute;   // 0 to 59
  unsigned Second;   // 0 to 59
  unsigned Weekday;  // 0 for Sunday to 6 for Saturday
};

// The UTC date and time of t (a fraction of a second dropped, toward the
// past).
CivilTime UtcCivilTime(std::chrono::system_clock::time_point t);

// The days from 1970-01-01 to year-month-day, negative before it. A day
// past its month's end counts on into the next month.
int64_t DaysFromCivil(int year, unsigned month, unsigned day);

// Whether year-month-day is a date of the calendar (a year from -32767 to
// 32767).
bool IsCalendarDate(int year, int month, int day);

}  // namespace lr
