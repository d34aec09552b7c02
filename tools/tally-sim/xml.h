// The simulator's XML reading and writing.
//
// Reading is as lenient as Tally where Tally is lenient and strict elsewhere:
// numeric references to characters that XML forbids (Tally's "&#4;" before a
// reserved value) and such control characters written raw are accepted and
// kept as markers, UTF-16 input with a
// byte-order mark is accepted, and prefixes such as "UDF:" need no
// declaration (names are kept as written). Anything else that is not
// well-formed XML is refused, as are document type declarations and
// documents nested deeper than kMaxDepth.
//
// Writing produces Tally's layout: one element per line, one blank of
// indentation per level, CR LF line ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lr::sim {

inline constexpr int kMaxDepth = 256;

// One element. Character data directly inside it is joined into text;
// comments and processing instructions are dropped.
struct XmlNode {
  std::string name;  // as written, prefix included ("UDF:PCS")
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<XmlNode> children;

  // The first child of that name (exact, case-sensitive), or nullptr.
  const XmlNode* Child(std::string_view child_name) const;
  // The text of the first child of that name, or empty.
  std::string ChildText(std::string_view child_name) const;
  // The value of the attribute of that name (case-insensitive), or empty.
  std::string Attr(std::string_view attr_name) const;
  bool HasAttr(std::string_view attr_name) const;
};

// Parses a whole document. Returns false and sets *error on failure.
bool ParseXml(std::string_view input, XmlNode* root, std::string* error);

// A value as it is compared: reserved markers removed, trimmed.
std::string CleanValue(std::string_view s);
// Whether the value carries a reserved marker (Tally's "&#4;").
bool HasReservedMarker(std::string_view s);

// Escapes for element text and attribute values; markers come out as "&#N;",
// line breaks as "&#13;" and "&#10;".
std::string EscapeXml(std::string_view s);

// Builds an indented document.
class XmlWriter {
 public:
  using Attrs = std::vector<std::pair<std::string_view, std::string_view>>;

  // Opens an element; attribute values are escaped.
  void Open(std::string_view name, const Attrs& attrs = {});
  void Close(std::string_view name);
  // An element holding escaped text.
  void Leaf(std::string_view name, std::string_view text, const Attrs& attrs = {});
  // An element holding text written as given (already escaped).
  void RawLeaf(std::string_view name, std::string_view raw, const Attrs& attrs = {});
  // A parsed element written back whole.
  void Node(const XmlNode& node);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Indent();
  void StartTag(std::string_view name, const Attrs& attrs);
  std::string out_;
  int depth_ = 0;
};

// The text as UTF-16LE with a byte-order mark (how Tally writes on request).
std::string ToUtf16WithBom(std::string_view utf8);

}  // namespace lr::sim
