// UTF-8 helpers with exact, platform-independent Unicode rules: trimming by
// the White_Space property and comparison by simple case folding, both from
// tables generated out of the Unicode Character Database at build time.
//
// Invalid UTF-8 is never an error here: each byte that does not start a valid
// sequence reads as U+FFFD and counts as one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lr {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t cp;  // U+FFFD for an invalid sequence
  size_t len;   // bytes consumed, 1 for an invalid sequence
};

// Decodes the sequence starting at s[i] (REQUIRES: i < s.size()). Overlong
// forms, surrogates and values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s, size_t i);

void AppendUtf8(std::string& out, char32_t cp);

// Where s may be cut so that no UTF-8 character is split: before a lead
// byte near its end whose sequence runs past it (s.size() when none does).
size_t Utf8CharacterCut(std::string_view s);

// True for characters with the White_Space property.
bool IsUnicodeSpace(char32_t cp);

// Leading and trailing white space removed.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);

// The canonical simple case fold of cp (itself when it has none).
char32_t SimpleFold(char32_t cp);

// Equal ignoring case by simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// s with every invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace lr
