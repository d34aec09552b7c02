/*
 * Pins down how dates are read and written: ParseTallyDate turns many spellings into one number,
 * so that 1 April 2025 becomes 20250401, and FormatYmd writes that number as text.
 */
#include "tally-sim/dates.h"

#include <gtest/gtest.h>

namespace lr::sim {
namespace {

TEST(SimDatesTest, ReadsTheFormsTallyAccepts) {
  // Numeric forms are read day first: "01-04-2025" is 1 April. That is why "1-13-2025" is refused
  // below, its month being 13.
  struct Case {
    const char* in;
    Ymd want;
  } cases[] = {
      {"20250401", 20250401},    {"1-Apr-2025", 20250401},   {"01-Apr-2025", 20250401},
      {"1-apr-25", 20250401},    {"1-April-2025", 20250401}, {"1 Apr 2025", 20250401},
      {"01-04-2025", 20250401},  {"1/4/2025", 20250401},     {"1.4.2025", 20250401},
      {"2025-04-01", 20250401},  {" 20250401 ", 20250401},   {"29-Feb-2024", 20240229},
      {"31-Dec-1999", 19991231}, {"30-Sept-2025", 20250930},
  };
  for (const auto& c : cases) {
    auto got = ParseTallyDate(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(SimDatesTest, RefusesWhatIsNoDate) {
  // The calendar counts, not just the shape: 29 February is refused for 2025 but read for 2024.
  // The last entry is a real day, refused for its year.
  for (const char* in : {"", "2025041", "202504011", "20250230", "29-Feb-2025", "32-Jan-2025",
                         "1-Foo-2025", "1-13-2025", "0-Jan-2025", "Apr-1-2025", "1-Apr",
                         "1-Apr-2025-1", "abc", "1-Apr-202", "2025-4-1x", "18991231"}) {
    EXPECT_FALSE(ParseTallyDate(in).has_value()) << in;
  }
}

TEST(SimDatesTest, WritesEightDigits) {
  EXPECT_EQ(FormatYmd(20250401), "20250401");
  EXPECT_EQ(FormatYmd(*ParseTallyDate("5-Jan-2026")), "20260105");
}

}  // namespace
}  // namespace lr::sim
