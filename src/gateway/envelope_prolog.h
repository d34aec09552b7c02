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
  // Whether the error stands whatever text follows (an error at the end of
  // the text may be mended by more of it).
  bool certain = false;
  // Where the construct being scanned starts: everything before it is text
  // and whole constructs that need no second look.
  size_t passed = 0;
};

// "XML syntax error on line N: message".
std::string SyntaxError(size_t line, std::string_view message);

// The 1-based line of doc[pos].
size_t LineAt(std::string_view doc, size_t pos);

// The line breaks in text.
size_t LineBreaks(std::string_view text);

// Whether an XML declaration's encoding names UTF-16, in any case, with or
// without the hyphen, with or without a byte order (LE, BE).
bool NamesUtf16(std::string_view encoding);

// Finds the first start tag. Text, comments, processing instructions, CDATA
// sections and a DOCTYPE before it are skipped; an XML declaration among them
// is checked (version 1.0, UTF-8, or UTF-16 too when utf16 says the reply was
// turned from UTF-16 into UTF-8), and a DOCTYPE that declares entities is
// refused. The result for a prefix of a document that found the start tag
// without an error, or that found a certain error, is the result for the
// whole document too. doc may be the text from a point on where everything
// before was passed; linesBefore is the line breaks before that point.
PrologScan ScanProlog(std::string_view doc, size_t linesBefore = 0, bool utf16 = false);

}  // namespace lr::decode_detail
