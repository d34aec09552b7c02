// The numbers of a reply's records, read with the reader's own error texts
// ("strconv.ParseInt: parsing ...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lr::decode_detail {

// A decimal integer with an optional sign. Returns the error text, or
// nullopt with out set.
std::optional<std::string> ParseInt64(std::string_view s, int64_t& out);

// A decimal floating-point number: an optional sign, digits with an optional
// decimal point (at least one digit), an optional exponent; or, with an
// optional sign, "inf" or "infinity"; or "nan" (any case). A value too large
// for a double fails; one too small becomes zero.
std::optional<std::string> ParseFloat64(std::string_view s, double& out);

}  // namespace lr::decode_detail
