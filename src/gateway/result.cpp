#include "gateway/result.h"

#include <array>

namespace lr {
namespace {

// Built once, on first use (InitResponseStatusTable forces that at start),
// and only read afterwards.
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
  ResultMap out;
  out.emplace(std::string(StatusToString(ResStatus)), ResultValue(status));
  out.emplace(std::string(StatusToString(ResError)), ResultValue(std::move(errMsg)));
  return out;
}

std::string ResultError(const ResultMap& result) {
  const auto it = result.find(std::string(StatusToString(ResError)));
  if (it == result.end()) return {};
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return {};
}

int64_t ResultStatusValue(const ResultMap& result) {
  const auto it = result.find(std::string(StatusToString(ResStatus)));
  if (it == result.end()) return 0;
  if (const auto* n = std::get_if<int64_t>(&it->second)) return *n;
  return 0;
}

}  // namespace lr
