// A fast step over the inside of a JSON string, shared by the scans of a
// request body: bodies carry whole XML documents as strings, and most of
// their bytes need no look at all.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace lr {

// The first index from i whose byte ends a plain run inside a JSON string:
// a quote, a backslash or a control byte; s.size() when there is none.
inline size_t StringRunEnd(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // A byte of w is zero, by the classic test (may flag a 0x01 above a zero
  // byte too; the byte loop below decides).
  auto hasZero = [](uint64_t w) { return ((w - kOnes) & ~w & kHigh) != 0; };
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Bytes of 0x80 and above are plain; below 0x20, a quote or a backslash
    // are not. (w & ~kHigh) keeps the low seven bits for the control test.
    const uint64_t low = w & ~kHigh;
    const bool control = (((low - 0x20 * kOnes) & ~low & kHigh) & ~w) != 0;
    if (control || hasZero(w ^ (0x22 * kOnes)) || hasZero(w ^ (0x5C * kOnes))) break;
    i += 8;
  }
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    ++i;
  }
  return i;
}

}  // namespace lr
