/*
 * Escapes text for JSON in one pass: ASCII bytes are settled by a switch, anything else is decoded
 * as UTF-8 first. AppendJsonString puts quotes around the same pass, and the JsonEscapes flags
 * choose between the two output forms.
 */
#include "base/json_text.h"

#include "base/unicode.h"

namespace lr {

namespace {

void AppendEscapedUnit(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view s, JsonEscapes how) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          if (how.shortControls) {
            out += "\\b";
          } else {
            AppendEscapedUnit(out, b);
          }
          break;
        case '\f':
          if (how.shortControls) {
            out += "\\f";
          } else {
            AppendEscapedUnit(out, b);
          }
          break;
        default:
          if (b < 0x20 || (b == 0x7F && how.deleteAndC1) ||
              (how.markup && (b == '<' || b == '>' || b == '&'))) {
            AppendEscapedUnit(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    // A length of 1 marks an invalid byte; a U+FFFD really present in s takes three bytes and is
    // copied as it is.
    if (r.cp == kReplacementChar && r.len == 1) {
      if (how.invalidAsEscape) {
        out += "\\ufffd";
      } else {
        AppendUtf8(out, kReplacementChar);
      }
    } else if (r.cp == 0x2028 || r.cp == 0x2029 || (how.deleteAndC1 && r.cp <= 0x9F)) {
      // C1 needs no lower bound here: ASCII was handled above, so a decoded code point is at least
      // U+0080.
      AppendEscapedUnit(out, r.cp);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendJsonEscaped(out, s, kJsonReply);
  out.push_back('"');
}

}  // namespace lr
