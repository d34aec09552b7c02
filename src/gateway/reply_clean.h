// The cleaning stage of a reply's reading: what makes Tally's replies
// acceptable to a strict XML reader. They carry numeric character references
// to control characters (&#4;) and bytes that are not valid UTF-8; both go
// before the decoder sees the text. The cleaning runs piece by piece, so a
// large reply is never copied whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lr {

// The most digits a numeric character reference may have to be deleted:
// more than any character's number needs, with zeros before it to spare. A
// longer run is no reference; it stays in the text (and the strict reading
// then refuses it where it counts).
inline constexpr size_t kMaxReferenceDigits = 32;

// Deletes every numeric character reference ("&#x?[0-9a-fA-F]+;", with at
// most kMaxReferenceDigits digits), then StripInvalidXMLChars.
std::string EscapeXML(std::string_view input);

// Drops every character XML does not allow; each byte that is not valid UTF-8
// becomes U+FFFD. Valid XML text passes unchanged.
std::string StripInvalidXMLChars(std::string_view input);

// StripInvalidXMLChars over a text that comes in pieces: a character cut by
// a piece's end waits for the rest of it. The outputs joined are exactly
// StripInvalidXMLChars of the inputs joined.
class XmlCharFilter {
 public:
  void Feed(std::string_view in, std::string& out);
  void Finish(std::string& out);

 private:
  std::string held_;  // the start of a character cut by the last piece's end
};

// EscapeXML over a reply that comes in pieces, as it arrives: a reference
// cut by a piece's end waits for the rest of it, and the characters joined by
// deleting a reference are filtered whole. The outputs joined are exactly
// EscapeXML of the inputs joined.
class StreamCleaner {
 public:
  void Feed(std::string_view in, std::string& out);
  void Finish(std::string& out);

 private:
  void Take(std::string_view in, bool last, std::string& out);

  std::string held_;  // from a '&' that may start a reference not yet whole
  XmlCharFilter filter_;
};

class XmlCleaner {
 public:
  // The text without its references is cleaned from a buffer of this size.
  static constexpr size_t kStagingBytes = size_t{64} << 10;

  // input must outlive the cleaner. A smaller staging buffer is for tests.
  explicit XmlCleaner(std::string_view input, size_t stagingBytes = kStagingBytes);

  // Appends at least `budget` more bytes of the cleaned text to out, or all
  // that is left; returns whether any is left after that. Pieces are cut
  // between characters of the text without its references, so the pieces
  // joined are exactly EscapeXML(input).
  bool Next(std::string& out, size_t budget);

 private:
  void Flush(std::string& out, bool last);

  std::string_view in_;
  size_t staging_;
  size_t from_ = 0;     // the input not yet taken
  size_t nextRef_ = 0;  // where to look for the next "&#"
  std::string joined_;  // taken, references deleted, not yet cleaned
};

}  // namespace lr
