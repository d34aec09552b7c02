// The cleaning of escapeXML, piece by piece: the decoder reads a large reply
// through it without a cleaned copy of the whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lr {

// stripInvalidXMLChars over a text that comes in pieces: a character cut by
// a piece's end waits for the rest of it. The outputs joined are exactly
// stripInvalidXMLChars of the inputs joined.
class XmlCharFilter {
 public:
  void Feed(std::string_view in, std::string& out);
  void Finish(std::string& out);

 private:
  std::string held_;  // the start of a character cut by the last piece's end
};

// escapeXML over a reply that comes in pieces, as it arrives: a reference
// cut by a piece's end waits for the rest of it, and the characters joined by
// deleting a reference are filtered whole. The outputs joined are exactly
// escapeXML of the inputs joined.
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
  // joined are exactly escapeXML(input).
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
