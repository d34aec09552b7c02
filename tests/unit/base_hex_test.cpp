#include "base/hex.h"

#include <gtest/gtest.h>

#include <string_view>

namespace lr {
namespace {

// Every byte: the digits of either case have their values, every other byte
// (the letters past f, the bytes beside the digit ranges, the high half) none.
TEST(HexDigitTest, EveryByte) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (const size_t at = kLower.find(c); at != std::string_view::npos) want = static_cast<int>(at);
    if (const size_t at = kUpper.find(c); at != std::string_view::npos) want = static_cast<int>(at);
    EXPECT_EQ(HexDigitValue(c), want) << "byte " << b;
    EXPECT_EQ(IsHexDigit(c), want >= 0) << "byte " << b;
  }
}

}  // namespace
}  // namespace lr
