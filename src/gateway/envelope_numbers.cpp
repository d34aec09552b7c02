// The record numbers: integers by hand, so that every syntax and range error
// has its own text; floats by std::from_chars after a syntax check of our own,
// which also places the leading digit for the range errors.
#include "gateway/envelope_numbers.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "base/format.h"
#include "gateway/envelope_ascii.h"
#include "gateway/texts.h"

namespace lr::decode_detail {
namespace {

namespace tx = gateway_texts;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string NumberError(std::string_view tmpl, std::string_view text) {
  return Format(tmpl, {text});
}

}  // namespace

std::optional<std::string> ParseInt64(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return NumberError(tx::kParseIntSyntax, s);
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return NumberError(tx::kParseIntSyntax, s);
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (overflow || v > (limit - d) / 10) {
      overflow = true;  // keep checking the syntax of the rest
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return NumberError(tx::kParseIntRange, s);
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return std::nullopt;
}

std::optional<std::string> ParseFloat64(std::string_view s, double& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const std::string_view rest = s.substr(i);
  if (EqualsIgnoreAsciiCase(rest, "inf") || EqualsIgnoreAsciiCase(rest, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return std::nullopt;
  }
  if (i == 0 && EqualsIgnoreAsciiCase(rest, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }

  // Syntax, and the decimal position of the leading digit for range errors.
  const size_t mantissaStart = i;
  int64_t intDigits = 0;  // digits before the point
  int64_t leadZeros = 0;  // zeros before the first non-zero digit, after the point
  bool seenNonZero = false;
  int64_t nonZeroPos = 0;  // position of the first non-zero digit relative to the point
  size_t digits = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i, ++digits) {
    if (!seenNonZero && s[i] != '0') {
      seenNonZero = true;
      nonZeroPos = intDigits;
    }
    ++intDigits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && IsDigit(s[i]); ++i, ++digits) {
      if (!seenNonZero) {
        if (s[i] != '0') {
          seenNonZero = true;
          nonZeroPos = -leadZeros - 1;
        } else {
          ++leadZeros;
        }
      }
    }
  }
  if (digits == 0) return NumberError(tx::kParseFloatSyntax, s);
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNegative = s[i] == '-';
      ++i;
    }
    if (i == s.size() || !IsDigit(s[i])) {
      return NumberError(tx::kParseFloatSyntax, s);
    }
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return NumberError(tx::kParseFloatSyntax, s);

  double v = 0;
  const char* first = s.data() + mantissaStart;
  const char* last = s.data() + s.size();
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // The leading digit stands at 10^(nonZeroPos + exponent): far above one
    // it is an overflow, far below one an underflow to zero.
    if (seenNonZero && nonZeroPos + exponent > 0) {
      return NumberError(tx::kParseFloatRange, s);
    }
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return NumberError(tx::kParseFloatSyntax, s);
  }
  out = negative ? -v : v;
  return std::nullopt;
}

}  // namespace lr::decode_detail
