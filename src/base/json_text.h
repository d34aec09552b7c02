// JSON string escaping, written once for the two forms this program writes:
//   - the reply writer and the step trace (kJsonReply): quote and backslash
//     escaped; \b \f \n \r \t; other characters below U+0020 as \u00xx;
//     <, > and & as \u003c, \u003e and \u0026; U+2028 and U+2029 escaped;
//     each invalid UTF-8 byte as \ufffd; everything else as it is;
//   - the service's log values (kJsonLogValue): quote and backslash
//     escaped; \n \r \t; every other control character (C1 controls and DEL
//     included) and U+2028 and U+2029 as \uXXXX; each invalid UTF-8 byte as
//     U+FFFD itself; everything else, markup included, as it is.
// Hex digits are lower-case.
#pragma once

#include <string>
#include <string_view>

namespace lr {

struct JsonEscapes {
  bool markup;           // <, > and & escaped
  bool shortControls;    // \b and \f rather than \u0008 and \u000c
  bool deleteAndC1;      // U+007F to U+009F escaped
  bool invalidAsEscape;  // an invalid byte as \ufffd rather than U+FFFD
};

inline constexpr JsonEscapes kJsonReply{true, true, false, true};
inline constexpr JsonEscapes kJsonLogValue{false, false, true, false};

// Appends s escaped for the inside of a JSON string, without the quotes.
void AppendJsonEscaped(std::string& out, std::string_view s, JsonEscapes how);

// Appends s as a double-quoted JSON string, escaped as kJsonReply.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace lr
