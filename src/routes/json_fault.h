// The JSON grammar of a request body, in one pass: the wording of its first
// syntax fault, and what a decoder needs to fill a record from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lr {

// The first syntax fault of body: "unexpected end of JSON input" when the
// body ends before one whole value, or "invalid character 'c' <where>" for
// the first byte that cannot continue a document (so "exceeded max depth"
// past kMaxJsonDepth open arrays and objects). nullopt for a body of one valid JSON
// value with white space around it.
std::optional<std::string> JsonSyntaxFault(std::string_view body);

// The most arrays and objects a request body may hold open at once.
inline constexpr size_t kMaxJsonDepth = 10000;

enum class JsonKind { kObject, kArray, kString, kNumber, kBool, kNull };

// What the scan reports as it goes, before it knows whether the whole body
// is sound.
class JsonScanSink {
 public:
  // A value begins; depth counts the arrays and objects around it.
  virtual void Value(JsonKind kind, size_t depth) = 0;
  // A string ends: raw is its text between the quotes as sent (escapes
  // undecoded, escaped telling whether it holds any); key tells an object's
  // key from a value; depth counts the arrays and objects around it.
  virtual void String(std::string_view raw, bool escaped, bool key, size_t depth) = 0;

 protected:
  ~JsonScanSink() = default;
};

// JsonSyntaxFault, telling sink (when given) about the values and strings
// met up to the fault or the end.
std::optional<std::string> ScanJson(std::string_view body, JsonScanSink* sink);

// A byte as it stands between single quotes in a fault text.
std::string QuoteJsonChar(unsigned char c);

}  // namespace lr
