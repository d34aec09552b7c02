// Small text helpers shared by the simulator's modules.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace lr::sim {

// fmt with each "%s" replaced by the next argument, in order.
std::string Format(std::string_view fmt, std::initializer_list<std::string_view> args);

// Equal ignoring letter case (Unicode simple case folding), as Tally compares
// the names of its objects.
bool SameName(std::string_view a, std::string_view b);

// Tally's way of printing a number: one blank, then the decimal digits.
std::string TallyNumber(int64_t n);

// Tally's logical values: "Yes" and "No" (any case); anything else is nullopt.
std::optional<bool> ParseYesNo(std::string_view s);
std::string_view YesNo(bool b);

}  // namespace lr::sim
