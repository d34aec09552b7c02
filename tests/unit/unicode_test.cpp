#include "base/unicode.h"

#include <gtest/gtest.h>

namespace lr {
namespace {

TEST(TrimTest, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  abc\t\n", "abc"},
      {"\u00a0\u3000abc\u2029\u0085", "abc"},  // NBSP, ideographic space, PS, NEL
      {"\u200babc\u200b", "\u200babc\u200b"},  // zero-width space is not White_Space
      {"\xff abc \xff", "\xff abc \xff"},      // an invalid byte is not space
      {" a b ", "a b"},
      {" \xe3\x80", "\xe3\x80"},  // truncated sequence stays
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.want) << "input: " << c.in;
}

TEST(EqualFoldTest, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Sales", "sALES", true},
      {"Sales", "Sale", false},
      {"\u212a", "k", true},       // KELVIN SIGN folds to k
      {"\u017f", "S", true},       // LONG S folds to s
      {"\u03a3", "\u03c2", true},  // capital sigma and final sigma
      {"\u00c9t\u00e9", "\u00e9T\u00c9", true},
      {"straße", "STRASSE", false},  // full folding is not simple folding
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Utf8CharacterCutTest, CutsBeforeACharacterRunningPastTheEnd) {
  struct Case {
    const char* name;
    std::string_view s;
    size_t want;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "abc", 3},
      {"whole two bytes", "a\xC3\xBC", 3},
      {"lead of two", "a\xC3", 1},
      {"two of three", "a\xE2\x82", 1},
      {"whole three", "a\xE2\x82\xB9", 4},
      {"three of four", "a\xF0\x9F\x98", 1},
      {"whole four", "\xF0\x9F\x98\x80", 4},
      {"stray continuation bytes", "a\x80\x80\x80", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8CharacterCut(c.s), c.want) << c.name;
}

TEST(DecodeRuneTest, InvalidSequencesReadAsOneReplacementByte) {
  const std::string bad[] = {"\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"};
  for (const auto& s : bad) {
    const DecodedRune r = DecodeRune(s, 0);
    EXPECT_EQ(r.cp, kReplacementChar);
    EXPECT_EQ(r.len, 1u);
  }
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80", 0).cp, 0x1F600u);
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace lr
