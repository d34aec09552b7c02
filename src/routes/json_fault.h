// The wording of a JSON syntax fault in a request body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lr {

// The first syntax fault of body: "unexpected end of JSON input" when the
// body ends before one whole value, or "invalid character 'c' <where>" for
// the first byte that cannot continue a document (so "exceeded max depth"
// past 10000 open arrays and objects). nullopt for a body of one valid JSON
// value with white space around it.
std::optional<std::string> JsonSyntaxFault(std::string_view body);

// A byte as it stands between single quotes in a fault text.
std::string QuoteJsonChar(unsigned char c);

}  // namespace lr
