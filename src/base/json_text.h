// JSON text writing shared by the reply writer and the step trace, so both
// escape exactly alike: quote and backslash escaped; \b \f \n \r \t; other
// characters below U+0020 as \u00xx (lower-case hex); <, > and & as \u003c,
// \u003e and \u0026; U+2028 and U+2029 escaped; each invalid UTF-8 byte as
// \ufffd; everything else as it is.
#pragma once

#include <string>
#include <string_view>

namespace lr {

// Appends s as a double-quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace lr
