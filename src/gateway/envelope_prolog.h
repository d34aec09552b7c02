// The prolog of a reply: everything before the document element, which the
// decoder reads itself so that expat starts at the first start tag and never
// sees a DTD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lr::decode_detail {

struct PrologScan {
  size_t rootStart = std::string_view::npos;  // offset of the first start tag
  std::optional<std::string> error;           // a syntax error, or "EOF"
};

// "XML syntax error on line N: message".
std::string SyntaxError(size_t line, std::string_view message);

// The 1-based line of doc[pos].
size_t LineAt(std::string_view doc, size_t pos);

// Finds the first start tag. Text, comments, processing instructions, CDATA
// sections and a DOCTYPE before it are skipped; an XML declaration among them
// is checked (version 1.0, UTF-8), and a DOCTYPE that declares entities is
// refused. The result for a prefix of a document that found the start tag
// without an error is the result for the whole document too.
PrologScan ScanProlog(std::string_view doc);

}  // namespace lr::decode_detail
