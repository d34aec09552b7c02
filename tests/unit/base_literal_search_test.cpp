/*
 * Checks LiteralSearch, which is built from a needle and then finds it in a text. Fixed cases pin
 * offsets worked out by hand, seeded random strings are compared with std::string_view::find, and
 * the last test pins which needle lengths the constructor accepts.
 */
#include "base/literal_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace lr {
namespace {

constexpr size_t npos = std::string_view::npos;

TEST(LiteralSearchTest, FindsTheFirstMatch) {
  struct Case {
    const char* name;
    std::string_view needle;
    std::string_view text;
    size_t want;
  };
  // "<ENVELOPE></ENVELOPE>" is 10 + 11 bytes, so the match after it starts at 21. The NUL case
  // passes its lengths, 3 and 6, because a plain literal would end at its first NUL.
  const Case cases[] = {
      {"at the start", "<RESPONSE>", "<RESPONSE>busy</RESPONSE>", 0},
      {"at the very end", "<RESPONSE>", "<ENVELOPE></ENVELOPE><RESPONSE>", 21},
      {"the text is the needle", "ab", "ab", 0},
      {"text shorter than the needle", "<RESPONSE>", "<RESP", npos},
      {"empty text", "ab", "", npos},
      {"a near miss at the end", "<RESPONSE>", "xx<RESPONSE", npos},
      {"its last pair everywhere", "<RESPONSE>", "<DATE></DATE><NAME>E>E><RESPONSE>", 23},
      {"overlapping starts", "aab", "aaaab", 2},
      {"the first of two", "abcab", "xabcabcabx", 1},
      {"repeated pair inside the needle", "ababc", "abababababc", 6},
      {"bytes past 0x7F", "\xC3\xBC\xC3\xBC", "M\xC3\xBCller \xC3\xBC\xC3\xBC", 8},
      {"a NUL inside", std::string_view("a\0b", 3), std::string_view("xa\0a\0b", 6), 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LiteralSearch(c.needle).Find(c.text), c.want) << c.name;
  }
}

// Small alphabets make the needle's pairs common in the text and its hashes
// collide: every answer must still be the standard library's.
TEST(LiteralSearchTest, AgreesWithFindOnRandomTexts) {
  // A fixed seed repeats the same strings on each run, so a failure can be reproduced.
  std::mt19937 rng(20261216);
  for (const std::string_view alphabet : {"ab", "abc<>", "<>ERSPON"}) {
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    auto random = [&](size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i) s.push_back(alphabet[pick(rng)]);
      return s;
    };
    for (int round = 0; round < 2000; ++round) {
      // Needles have 2 to 10 bytes and texts 0 to 199, so empty texts and texts shorter than the
      // needle come up too.
      const std::string needle = random(2 + rng() % 9);
      const std::string text = random(rng() % 200);
      ASSERT_EQ(LiteralSearch(needle).Find(text), std::string_view(text).find(needle))
          << "needle " << needle << " in " << text;
    }
  }
}

TEST(LiteralSearchTest, RefusesNeedlesItCannotShiftOn) {
  // Lengths 1 and 256 throw in the constructor, before any search; 255 is still accepted.
  EXPECT_THROW(LiteralSearch("x"), std::invalid_argument);
  EXPECT_THROW(LiteralSearch(std::string(256, 'x')), std::invalid_argument);
  EXPECT_EQ(LiteralSearch(std::string(255, 'x')).Find(std::string(300, 'x')), 0u);
}

}  // namespace
}  // namespace lr
