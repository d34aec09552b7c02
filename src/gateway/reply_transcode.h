// The first stage of a reply's reading: Tally's replies in UTF-16, turned
// into UTF-8 as they arrive, before any other reading. Tally's exported files
// are usually UTF-16LE with a byte-order mark, and it may answer over HTTP
// the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lr {

class ReplyTranscoder {
 public:
  // contentType is the reply's Content-Type header ("" when there is none).
  explicit ReplyTranscoder(std::string_view contentType = {});

  // Appends the UTF-8 of the next bytes of the reply to out. A reply is
  // UTF-16 when it starts with a byte-order mark, when its content type says
  // charset=utf-16, or, failing both, when its first four bytes have the NULs
  // of UTF-16 text (x 00 y 00, or 00 x 00 y); anything else passes unchanged.
  // The mark is dropped, an unpaired surrogate becomes U+FFFD.
  void Feed(std::string_view bytes, std::string& out);

  // The end of the reply: a unit or pair cut short at the very end is
  // dropped, as if the reply had been cut before that character.
  void Finish(std::string& out);

  // Decides on the reply's first piece, before it is fed, when that piece
  // alone tells the reply is not UTF-16: then Passes(), and the piece may
  // pass on without going through Feed (and its copy).
  void Look(std::string_view first);

  bool IsUtf16() const { return mode_ == Mode::kLittle || mode_ == Mode::kBig; }
  // Whether the reply is known not to be UTF-16: what follows passes as it is.
  bool Passes() const { return mode_ == Mode::kPass; }

 private:
  enum class Mode { kUndecided, kPass, kLittle, kBig };
  Mode ModeOf(std::string_view head, bool last) const;
  void Decide(bool last);
  void Transcode(std::string_view bytes, std::string& out);

  Mode mode_ = Mode::kUndecided;
  bool labelled_ = false;  // the content type names UTF-16
  std::string head_;       // the first bytes, while the encoding is undecided
  unsigned char odd_ = 0;  // a byte of a unit cut by the piece's end
  bool hasOdd_ = false;
  char16_t high_ = 0;  // a high surrogate waiting for its partner
};

// The whole of a reply at once.
std::string ReplyToUtf8(std::string_view bytes, std::string_view contentType = {});

}  // namespace lr
