#include "gateway/result.h"

#include <array>
#include <ostream>

namespace lr {
namespace {

// Built once, on first use (a function-local static, safe from many
// threads), and only read afterwards.
const std::array<std::string_view, 2>& StatusNames() {
  static const std::array<std::string_view, 2> names = [] {
    std::array<std::string_view, 2> n;
    n[ResStatus] = "status";
    n[ResError] = "error";
    return n;
  }();
  return names;
}

}  // namespace

void InitResponseStatusTable() { (void)StatusNames(); }

std::string_view StatusToString(ResponseStatus key) {
  const auto& names = StatusNames();
  if (key < 0 || static_cast<size_t>(key) >= names.size()) return "Unknown";
  return names[static_cast<size_t>(key)];
}

ResultMap simpleOutput(int64_t status, std::string errMsg) {
  return ResultMap{status, std::move(errMsg)};
}

void PrintTo(const ResultMap& result, std::ostream* os) {
  *os << "{status " << result.Status << ", error \"" << result.Error << "\"}";
}

}  // namespace lr
