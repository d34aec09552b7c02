// The watch of a plain reply. The body is searched as it passes; its first
// megabyte (the limit) is kept for the text, the rest only counted, so that
// a plain reply of any length is answered in bounded memory.
#include "gateway/reply_watch.h"

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "gateway/reply_limits.h"
#include "gateway/texts.h"
#include "gateway/verdict.h"

namespace lr {
namespace {

namespace tx = gateway_texts;

// Where text may be cut so that no UTF-8 character is split: before a lead
// byte near its end whose sequence runs past it.
size_t CharacterCut(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if (c < 0x80) return n;
    if (c < 0xC0) continue;
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return len > back ? n - back : n;
  }
  return n;
}

}  // namespace

PlainReplyWatch::PlainReplyWatch() : limit_(CurrentReplyLimits().plainTextBytes) {}

void PlainReplyWatch::Feed(std::string_view utf8) {
  if (utf8.empty()) return;
  total_ += utf8.size();
  if (!found_) {
    // The tag may be cut by the piece's end: the last bytes are searched
    // again with the next piece.
    std::string joined = tail_;
    joined.append(utf8.substr(0, std::min(utf8.size(), tx::kResponseOpen.size())));
    static const std::boyer_moore_horspool_searcher kOpen(tx::kResponseOpen.begin(),
                                                          tx::kResponseOpen.end());
    found_ = std::search(joined.begin(), joined.end(), kOpen) != joined.end() ||
             std::search(utf8.begin(), utf8.end(), kOpen) != utf8.end();
    const size_t keep = tx::kResponseOpen.size() - 1;
    if (utf8.size() >= keep) {
      tail_.assign(utf8.substr(utf8.size() - keep));
    } else {
      tail_.append(utf8);
      if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    }
  }
  if (kept_.size() >= limit_) return;
  const std::string_view take = utf8.substr(0, limit_ - kept_.size());
  // Grown by hand: doubling alone could take twice the limit.
  const size_t need = kept_.size() + take.size();
  if (need > kept_.capacity())
    kept_.reserve(std::min(std::max(need, kept_.capacity() * 2), limit_));
  kept_.append(take);
}

std::optional<std::string> PlainReplyWatch::Text() const {
  if (!found_) return std::nullopt;
  if (total_ <= limit_) return PlainReplyText(kept_);
  const std::string_view head = std::string_view(kept_).substr(0, CharacterCut(kept_));
  return Format(tx::kPlainReplyCut, {PlainReplyText(head), std::to_string(total_ - head.size())});
}

}  // namespace lr
