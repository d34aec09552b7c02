/*
 * Fills message templates and converts names, numbers and logical values to and from the forms
 * Tally uses.
 */
#include "util.h"

#include "base/unicode.h"

namespace lr::sim {

std::string Format(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    // A "%s" left over once the arguments run out is copied as it stands; surplus arguments are
    // ignored.
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 's' && arg != args.end()) {
      out.append(*arg++);
      ++i;
    } else {
      out.push_back(fmt[i]);
    }
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) { return EqualFold(a, b); }

std::string TallyNumber(int64_t n) { return " " + std::to_string(n); }

std::optional<bool> ParseYesNo(std::string_view s) {
  s = TrimView(s);
  if (EqualFold(s, "Yes")) return true;
  if (EqualFold(s, "No")) return false;
  return std::nullopt;
}

std::string_view YesNo(bool b) { return b ? "Yes" : "No"; }

}  // namespace lr::sim
