// The watch stage of a reply's reading: the UTF-8 body searched for
// "<RESPONSE>" as it passes, and kept as far as a plain reply's text needs it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace lr {

// The body of a reply as far as its plain-reply reading needs it: the bytes
// are searched for "<RESPONSE>" as they pass, and kept (beyond a megabyte in
// a temporary file, not in memory) so that a plain reply's text can be had
// whole at the end.
class PlainReplyWatch {
 public:
  PlainReplyWatch();
  ~PlainReplyWatch();
  PlainReplyWatch(const PlainReplyWatch&) = delete;
  PlainReplyWatch& operator=(const PlainReplyWatch&) = delete;

  void Feed(std::string_view utf8);
  // PlainResponseText of the whole body.
  std::optional<std::string> Text() const;

 private:
  static constexpr size_t kKeptInMemory = size_t{1} << 20;
  bool found_ = false;
  std::string tail_;  // the last bytes, for a tag cut by a piece's end
  std::string kept_;
  std::FILE* spill_ = nullptr;
  bool spillFailed_ = false;
};

}  // namespace lr
