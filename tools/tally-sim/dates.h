// Tally's dates. Requests may write a date in any of the forms Tally reads:
// "20250401", "1-Apr-2025", "01-April-25", "1 Apr 2025", "01-04-2025",
// "1/4/2025", "1.4.2025" (day first) and "2025-04-01" (year first when the
// first part has four digits). Replies always write eight digits, YYYYMMDD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lr::sim {

// A date as the number YYYYMMDD (so that dates order as numbers).
using Ymd = int;

// The date written in s, or nullopt when s holds no valid calendar date.
// Two-digit years are taken as 2000 to 2099. Surrounding blanks are ignored.
std::optional<Ymd> ParseTallyDate(std::string_view s);

// The eight-digit form.
std::string FormatYmd(Ymd d);

}  // namespace lr::sim
