// The decoder's one ASCII lower-casing, shared by the prolog scan, the
// number reader and the key search.
#pragma once

#include <cstddef>
#include <string_view>

namespace lr::decode_detail {

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace lr::decode_detail
