/*
 * Reads a date written in several styles into one number, and writes such a number back as eight
 * digits. Eight bare digits are cut at fixed places; other text is split into three parts, whose
 * lengths decide which end holds the year. Both ways finish in Make, which refuses dates outside
 * the calendar or the years 1900 to 9999.
 */
#include "dates.h"

#include <array>
#include <cstdio>
#include <vector>

#include "base/calendar.h"
#include "base/unicode.h"

namespace lr::sim {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

std::optional<Ymd> Make(int y, int m, int d) {
  if (y < 1900 || y > 9999 || !IsCalendarDate(y, m, d)) return std::nullopt;
  return y * 10000 + m * 100 + d;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Callers check for digits first and pass at most four of them, so n cannot overflow.
int ToInt(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// A month written as a name: its three-letter abbreviation or the whole name.
std::optional<int> MonthByName(std::string_view s) {
  if (s.size() < 3) return std::nullopt;
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  for (size_t i = 0; i < kMonths.size(); ++i) {
    // "apr" and "april" match, "apri" does not.
    if (lower == kMonths[i] || lower == kMonths[i].substr(0, 3)) return static_cast<int>(i) + 1;
  }
  if (lower == "sept") return 9;
  return std::nullopt;
}

}  // namespace

std::optional<Ymd> ParseTallyDate(std::string_view s) {
  s = TrimView(s);
  if (s.size() == 8 && AllDigits(s)) {
    return Make(ToInt(s.substr(0, 4)), ToInt(s.substr(4, 2)), ToInt(s.substr(6, 2)));
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // The end of the text counts as a separator, which closes the last part; it is tested first so
    // that s[i] is not read there. Empty parts are skipped, so "1 - Apr - 2025" still gives three.
    if (i == s.size() || s[i] == '-' || s[i] == '/' || s[i] == '.' || s[i] == ' ') {
      if (i > start) parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 3 || parts[0].size() > 4 || parts[2].size() > 4) return std::nullopt;
  if (!AllDigits(parts[0]) || !AllDigits(parts[2])) return std::nullopt;
  std::optional<int> month = AllDigits(parts[1]) && parts[1].size() <= 2
                                 ? std::optional<int>(ToInt(parts[1]))
                                 : MonthByName(parts[1]);
  if (!month) return std::nullopt;
  if (parts[0].size() == 4) {  // year first
    if (parts[2].size() > 2) return std::nullopt;
    return Make(ToInt(parts[0]), *month, ToInt(parts[2]));
  }
  // Day first from here on: "1/4/25" gives year 2025, month 4, day 1, so 20250401.
  if (parts[0].size() > 2 || parts[2].size() == 1 || parts[2].size() == 3) return std::nullopt;
  int year = ToInt(parts[2]);
  if (parts[2].size() == 2) year += 2000;
  return Make(year, *month, ToInt(parts[0]));
}

std::string FormatYmd(Ymd d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08d", d);
  return buf;
}

}  // namespace lr::sim
