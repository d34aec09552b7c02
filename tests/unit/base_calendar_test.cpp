/*
 * Checks the calendar functions against fixed tables: civil dates to day numbers, time points to
 * UTC fields, and which dates exist. The rows gather around leap days, year ends and the epoch.
 * DaysFromCivil carries surplus days onward, while IsCalendarDate refuses them.
 */
#include "base/calendar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace lr {
namespace {

TEST(CalendarTest, DaysFromCivil) {
  struct Case {
    int year;
    unsigned month, day;
    // Days since 1970-01-01, negative before it. A surplus day runs on: 29 February 2023 counts as
    // 1 March, 19417, and day 60 of January 2024 as 29 February, 19782.
    int64_t want;
  } cases[] = {
      {1970, 1, 1, 0},           {1969, 12, 31, -1},   {1900, 1, 1, -25567},
      {2000, 2, 29, 11016},      {2000, 3, 1, 11017},  {2024, 2, 29, 19782},
      {2100, 3, 1, 47541},       {2023, 2, 29, 19417},  // past February's end: 1 March
      {2024, 1, 31 + 29, 19782},                        // on into the leap day
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.want)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(CalendarTest, UtcCivilTimeAroundMonthAndYearEnds) {
  using std::chrono::system_clock;
  struct Case {
    int64_t seconds;  // since 1970-01-01 UTC
    // The last field is the weekday: 1970-01-01, a Thursday, is 4, and 2100-03-01, a Monday, is 1.
    CivilTime want;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 4}},
      {-1, {1969, 12, 31, 23, 59, 59, 3}},
      {951868799, {2000, 2, 29, 23, 59, 59, 2}},
      {951868800, {2000, 3, 1, 0, 0, 0, 3}},
      {1709251199, {2024, 2, 29, 23, 59, 59, 4}},
      {1735689599, {2024, 12, 31, 23, 59, 59, 2}},
      {4107542400, {2100, 3, 1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Half a second later reads the same: the fraction goes toward the past.
    for (const auto t : {system_clock::from_time_t(c.seconds),
                         system_clock::from_time_t(c.seconds) + std::chrono::milliseconds(500)}) {
      // For -1 the later time is half a second before the epoch; rounding toward zero would give
      // 1970 instead of 23:59:59 on 31 December 1969.
      const CivilTime got = UtcCivilTime(t);
      EXPECT_EQ(got.Year, c.want.Year);
      EXPECT_EQ(got.Month, c.want.Month);
      EXPECT_EQ(got.Day, c.want.Day);
      EXPECT_EQ(got.Hour, c.want.Hour);
      EXPECT_EQ(got.Minute, c.want.Minute);
      EXPECT_EQ(got.Second, c.want.Second);
      EXPECT_EQ(got.Weekday, c.want.Weekday);
    }
  }
}

// Century years are leap only when divisible by 400, so 29 February exists in 2000 but not in
// 1900. Zero and negative parts are refused, as is the year 40000.
TEST(CalendarTest, IsCalendarDate) {
  struct Case {
    int year, month, day;
    bool want;
  } cases[] = {
      {2024, 2, 29, true},  {2023, 2, 29, false}, {2000, 2, 29, true},  {1900, 2, 29, false},
      {2023, 2, 28, true},  {2024, 4, 30, true},  {2024, 4, 31, false}, {2024, 12, 31, true},
      {2024, 1, 32, false}, {2024, 0, 1, false},  {2024, 13, 1, false}, {2024, 1, 0, false},
      {2024, -1, 1, false}, {2024, 1, -1, false}, {40000, 1, 1, false}, {2024, 1, 300, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCalendarDate(c.year, c.month, c.day), c.want)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

}  // namespace
}  // namespace lr
