// One fixed string looked for in long texts, as fast as the C library's
// best: every reply passes such a search whole, and in XML the letters of a
// tag ('<', '>', capitals) are everywhere, so a search that stops at each
// occurrence of one byte, or that shifts on one byte at a time, is slow
// there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lr {

// Where the processor has SSE2, sixteen starts are tried at once on three
// of the needle's bytes. Elsewhere, and for a text's last bytes, a Horspool
// search that shifts on the window's last two bytes: most byte pairs of a
// text are none of the needle's, so the window mostly moves by the
// needle's length less one.
class LiteralSearch {
 public:
  // needle: 2 to 255 bytes.
  explicit LiteralSearch(std::string_view needle);

  // Where needle first starts in text, or npos; as text.find(needle).
  size_t Find(std::string_view text) const;

 private:
  size_t FindShifting(std::string_view text) const;

  std::string needle_;
  // For each hashed byte pair, the needle's last position ending such a
  // pair (0: none); its last pair's entry is the needle's last position.
  std::array<uint8_t, 256> end_{};
  size_t shiftAfterLast_ = 1;  // the safe shift after a window that ends in the last pair
};

}  // namespace lr
