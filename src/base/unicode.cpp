/*
 * Decodes and encodes UTF-8 one character at a time, and builds trimming, case-blind comparison
 * and repair on that. DecodeRune sets the rule the others rely on: a malformed byte counts as
 * U+FFFD of length 1, so loops that add the length move forward on any input. White space and case
 * folding come from sorted tables.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace lr {
namespace {

struct CodePointPair {
  char32_t first;
  char32_t second;
};

#include "unicode_tables.inc"

}  // namespace

// Requires i < s.size(), as the first byte is read unchecked. A sequence that is cut short or
// malformed uses up only its first byte, so the caller tries again at the very next one.
DecodedRune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune bad{kReplacementChar, 1};
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII. C3 A9 gives (3
  // << 6) | 0x29, which is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    if (c1 < 0) return bad;
    const int c2 = cont(2);
    if (c2 < 0) return bad;
    const char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Refuses overlong forms (E0 80 80 would be U+0000) and surrogates (ED A0 80 would be U+D800).
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
    return {cp, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    if (c1 < 0) return bad;
    const int c2 = cont(2);
    if (c2 < 0) return bad;
    const int c3 = cont(3);
    if (c3 < 0) return bad;
    const char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // The lead byte alone does not bound the value: F4 90 80 80 would be 0x110000, past the last
    // code point.
    if (cp < 0x10000 || cp > 0x10FFFF) return bad;
    return {cp, 4};
  }
  return bad;
}

// The caller must pass a valid code point, as neither surrogates nor the upper limit are checked.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsUnicodeSpace(char32_t cp) {
  for (const auto& r : kWhiteSpace) {
    // Stopping early relies on the table's ranges being in ascending order.
    if (cp < r.first) return false;
    if (cp <= r.second) return true;
  }
  return false;
}

// Gives the length of s without a character cut off at its end, so a text can be split between
// characters. For 'a' E2 82 the lead byte E2 is found two back but needs three bytes, so the cut
// is 1. With three continuation bytes and no lead, s is kept whole.
size_t Utf8CharacterCut(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char c = static_cast<unsigned char>(s[n - back]);
    if (c < 0x80) return n;
    if (c < 0xC0) continue;  // a continuation byte: look further back
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return len > back ? n - back : n;
  }
  return n;
}

std::string_view TrimView(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune r = DecodeRune(s, begin);
    if (!IsUnicodeSpace(r.cp)) break;
    begin += r.len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most four bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    // Decoding sees nothing beyond end, so bytes already trimmed cannot complete a sequence.
    const DecodedRune r = DecodeRune(s.substr(0, end), start);
    if (start + r.len != end) break;  // a stray byte: not white space
    if (!IsUnicodeSpace(r.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

char32_t SimpleFold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const auto* end = std::end(kSimpleFold);
  // The binary search needs kSimpleFold sorted by first; a code point without an entry folds to
  // itself.
  const auto* it = std::lower_bound(std::begin(kSimpleFold), end, cp,
                                    [](const CodePointPair& p, char32_t c) { return p.first < c; });
  if (it != end && it->first == cp) return it->second;
  return cp;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (SimpleFold(ca) != SimpleFold(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    // Reached when either side is not ASCII, so characters of different byte lengths can match,
    // hence the two indexes. Invalid bytes all decode to U+FFFD and therefore compare equal: FF
    // matches FE.
    const DecodedRune ra = DecodeRune(a, i);
    const DecodedRune rb = DecodeRune(b, j);
    if (SimpleFold(ra.cp) != SimpleFold(rb.cp)) return false;
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are copied whole, found eight bytes at a time.
    size_t run = i;
    while (run + 8 <= s.size()) {
      uint64_t w;
      // memcpy reads the word without needing alignment, and the mask tests the top bit of each
      // byte, so byte order does not matter.
      std::memcpy(&w, s.data() + run, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      run += 8;
    }
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const DecodedRune r = DecodeRune(s, i);
    // Each invalid byte grows to the three bytes of U+FFFD, so a lone E2 82 becomes six bytes and
    // out may outgrow its reserve.
    if (r.cp == kReplacementChar && r.len == 1) {
      AppendUtf8(out, kReplacementChar);
    } else {
      out.append(s.data() + i, r.len);
    }
    i += r.len;
  }
  return out;
}

}  // namespace lr
