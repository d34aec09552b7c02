// The cleaning that makes Tally's replies acceptable to a strict XML reader.
//
// escapeXML deletes the numeric character references first and filters the
// characters afterwards, in two walks: deleting a reference can join the
// bytes on either side of it into one character (a lead byte before it, a
// continuation byte after it), which the filter must then see whole. A reply
// without any reference is filtered straight away, without a copy.
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "config/gateway/envelope.h"

namespace lr {
namespace {

bool IsXmlChar(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of a match of "&#x?[0-9a-fA-F]+;" at s[i], or 0. Only a
// lower-case x marks a hexadecimal reference; "x" is no hex digit, so the
// optional x never has to give way.
size_t NumericReferenceAt(std::string_view s, size_t i) {
  size_t j = i;
  if (j + 1 >= s.size() || s[j] != '&' || s[j + 1] != '#') return 0;
  j += 2;
  if (j < s.size() && s[j] == 'x') ++j;
  const size_t digits = j;
  while (j < s.size() && IsHexDigit(s[j])) ++j;
  if (j == digits || j >= s.size() || s[j] != ';') return 0;
  return j + 1 - i;
}

// An ASCII byte that passes unchanged and needs no further look.
bool IsPlainAscii(unsigned char c) {
  if (c >= 0x80) return false;
  return c >= 0x20 || c == 0x09 || c == 0x0A || c == 0x0D;
}

std::string Clean(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // Copy runs of ordinary ASCII in one piece.
    size_t run = i;
    while (run < in.size() && IsPlainAscii(static_cast<unsigned char>(in[run]))) {
      ++run;
    }
    if (run > i) {
      out.append(in.data() + i, run - i);
      i = run;
      if (i >= in.size()) break;
    }
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {  // a control character XML does not allow
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(in, i);
    if (IsXmlChar(r.cp)) {
      if (r.cp == kReplacementChar && r.len == 1) {
        AppendUtf8(out, kReplacementChar);
      } else {
        out.append(in.data() + i, r.len);
      }
    }
    i += r.len;
  }
  return out;
}

}  // namespace

std::string escapeXML(std::string_view input) {
  std::string kept;
  size_t from = 0;  // the start of the text not yet copied
  for (size_t i = input.find("&#"); i != std::string_view::npos; i = input.find("&#", i)) {
    const size_t n = NumericReferenceAt(input, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (kept.empty()) kept.reserve(input.size());
    kept.append(input.substr(from, i - from));
    i += n;
    from = i;
  }
  if (from == 0) return Clean(input);
  kept.append(input.substr(from));
  return Clean(kept);
}

std::string stripInvalidXMLChars(std::string_view input) { return Clean(input); }

}  // namespace lr
