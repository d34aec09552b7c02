// The watch stage of a reply's reading: the UTF-8 body searched for
// "<RESPONSE>" as it passes, and kept as far as a plain reply's text needs
// it, never more than ReplyLimits::plainTextBytes of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/reply_limits.h"

namespace lr {

class PlainReplyWatch {
 public:
  // limit: how much of the body is kept (ReplyLimits::plainTextBytes).
  explicit PlainReplyWatch(size_t limit = kDefaultReplyLimits.plainTextBytes);
  ~PlainReplyWatch();
  PlainReplyWatch(const PlainReplyWatch&) = delete;
  PlainReplyWatch& operator=(const PlainReplyWatch&) = delete;

  void Feed(std::string_view utf8);
  // PlainResponseText of the whole body, when the body is within the
  // limit. Of a longer body that holds "<RESPONSE>", the text of its first
  // bytes up to the limit and how many bytes were left out (kPlainReplyCut).
  std::optional<std::string> Text() const;

 private:
  const size_t limit_;
  bool found_ = false;
  // The last bytes, for a tag cut by a piece's end: fewer than the tag's.
  char tail_[16] = {};
  size_t tailSize_ = 0;
  std::string kept_;  // the body's first bytes, up to the limit
  size_t total_ = 0;  // the body's length
};

}  // namespace lr
