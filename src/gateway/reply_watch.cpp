// The watch of a plain reply. The body is searched as it passes; its first
// megabyte (the limit) is kept for the text, the rest only counted, so that
// a plain reply of any length is answered in bounded memory.
//
// Every reply passes here, and its first megabyte is copied in case it
// proves plain. Memory never touched before costs a page fault for every
// 4 KiB, which for a register of a megabyte cost more than its whole
// decoding: so the buffers of finished watches are kept for the next
// replies, a few of them.
#include "gateway/reply_watch.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/literal_search.h"
#include "base/unicode.h"
#include "gateway/reply_limits.h"
#include "gateway/texts.h"
#include "gateway/verdict.h"

namespace lr {
namespace {

namespace tx = gateway_texts;

// The buffers kept for reuse: those that grew past kSpareFrom bytes (a
// small reply's costs nothing to grow again), at most kSpareBuffers of
// them, so that an idle service holds no more than a few megabytes.
constexpr size_t kSpareBuffers = 2;
constexpr size_t kSpareFrom = size_t{64} << 10;

struct Spares {
  std::mutex mutex;
  std::vector<std::string> buffers;
};

Spares& TheSpares() {
  static auto* spares = new Spares();  // never destroyed: threads may outlive exit
  return *spares;
}

// A kept buffer, empty, or an empty string when none is kept.
std::string TakeSpare() {
  Spares& spares = TheSpares();
  std::lock_guard lock(spares.mutex);
  if (spares.buffers.empty()) return {};
  std::string b = std::move(spares.buffers.back());
  spares.buffers.pop_back();
  return b;
}

void GiveBack(std::string buffer) {
  if (buffer.capacity() < kSpareFrom) return;
  buffer.clear();
  Spares& spares = TheSpares();
  std::lock_guard lock(spares.mutex);
  if (spares.buffers.size() < kSpareBuffers) spares.buffers.push_back(std::move(buffer));
}

}  // namespace

PlainReplyWatch::PlainReplyWatch(size_t limit) : limit_(limit) {
  static_assert(tx::kResponseOpen.size() - 1 <= sizeof(tail_), "the tail holds all but one byte");
}

PlainReplyWatch::~PlainReplyWatch() {
  try {
    GiveBack(std::move(kept_));
  } catch (...) {
    // A buffer not kept is only freed.
  }
}

void PlainReplyWatch::Feed(std::string_view utf8) {
  if (utf8.empty()) return;
  total_ += utf8.size();
  if (!found_) {
    // The tag may be cut by the piece's end: the last bytes of the pieces
    // before are searched again, joined with this one's first.
    const size_t keep = tx::kResponseOpen.size() - 1;
    char joined[sizeof(tail_) * 2];
    const size_t head = std::min(utf8.size(), keep);
    std::memcpy(joined, tail_, tailSize_);
    std::memcpy(joined + tailSize_, utf8.data(), head);
    static const LiteralSearch kOpen(tx::kResponseOpen);
    found_ = kOpen.Find(std::string_view(joined, tailSize_ + head)) != std::string_view::npos ||
             kOpen.Find(utf8) != std::string_view::npos;
    if (utf8.size() >= keep) {
      std::memcpy(tail_, utf8.data() + utf8.size() - keep, keep);
      tailSize_ = keep;
    } else {
      // Too short to fill the tail alone: the joined bytes' last ones.
      const size_t n = tailSize_ + head;
      const size_t from = n > keep ? n - keep : 0;
      std::memmove(tail_, joined + from, n - from);
      tailSize_ = n - from;
    }
  }
  if (kept_.size() >= limit_) return;
  const std::string_view take = utf8.substr(0, limit_ - kept_.size());
  const size_t need = kept_.size() + take.size();
  if (need > kept_.capacity()) {
    if (kept_.empty()) kept_ = TakeSpare();
    // Grown by hand: doubling alone could take twice the limit.
    if (need > kept_.capacity()) {
      kept_.reserve(std::min(std::max(need, kept_.capacity() * 2), limit_));
    }
  }
  kept_.append(take);
}

std::optional<std::string> PlainReplyWatch::Text() const {
  if (!found_) return std::nullopt;
  if (total_ <= limit_) return PlainReplyText(kept_);
  const std::string_view head = std::string_view(kept_).substr(0, Utf8CharacterCut(kept_));
  return Format(tx::kPlainReplyCut, {PlainReplyText(head), std::to_string(total_ - head.size())});
}

}  // namespace lr
