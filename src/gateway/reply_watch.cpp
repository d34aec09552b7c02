// The watch of a plain reply. Beyond a megabyte, the body is kept in a
// temporary file (spill_file.h), not in memory.
#include "gateway/reply_watch.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>

#include "gateway/spill_file.h"
#include "gateway/texts.h"
#include "gateway/verdict.h"

namespace lr {
namespace {

namespace tx = gateway_texts;

}  // namespace

PlainReplyWatch::PlainReplyWatch() = default;

PlainReplyWatch::~PlainReplyWatch() {
  if (spill_ == nullptr) return;
  // Closing a file of a gigabyte frees its pages, which takes a while: not
  // on the way to the reply.
  std::FILE* spill = spill_;
  try {
    std::thread([spill] { std::fclose(spill); }).detach();
  } catch (...) {
    std::fclose(spill);
  }
}

void PlainReplyWatch::Feed(std::string_view utf8) {
  if (utf8.empty()) return;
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
  if (spillFailed_) return;
  if (spill_ == nullptr && kept_.size() + utf8.size() <= kKeptInMemory) {
    // Grown by hand: doubling alone could take twice the bound.
    const size_t need = kept_.size() + utf8.size();
    if (need > kept_.capacity()) {
      kept_.reserve(std::min(std::max(need, kept_.capacity() * 2), kKeptInMemory));
    }
    kept_.append(utf8);
    return;
  }
  if (spill_ == nullptr) {
    spill_ = OpenSpillFile();
    if (spill_ == nullptr || std::fwrite(kept_.data(), 1, kept_.size(), spill_) != kept_.size()) {
      spillFailed_ = true;
      return;
    }
    std::string().swap(kept_);
  }
  if (std::fwrite(utf8.data(), 1, utf8.size(), spill_) != utf8.size()) spillFailed_ = true;
}

std::optional<std::string> PlainReplyWatch::Text() const {
  if (!found_) return std::nullopt;
  if (spill_ == nullptr) return PlainResponseText(kept_);
  if (spillFailed_) throw std::runtime_error(std::string(tx::kReplyTooLargeToKeep));
  std::string body;
  std::fflush(spill_);
  std::rewind(spill_);
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, spill_)) > 0) body.append(buf, n);
  return PlainResponseText(body);
}

}  // namespace lr
