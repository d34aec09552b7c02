// safeUnmarshal for a reply read as it arrives: the same cleaning, decoding
// and containment of faults, fed piece by piece.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/gateway/clean.h"
#include "config/gateway/decoder.h"
#include "config/gateway/envelope.h"

namespace lr {

class StreamingUnmarshal {
 public:
  // target (and sink, when given) must outlive this.
  StreamingUnmarshal(Envelope& target, VoucherSink* sink);
  ~StreamingUnmarshal();
  StreamingUnmarshal(const StreamingUnmarshal&) = delete;
  StreamingUnmarshal& operator=(const StreamingUnmarshal&) = delete;

  // The reply's next bytes (UTF-8, uncleaned). Never throws: a fault ends
  // the decoding, keeping what was filled before it.
  void Feed(std::string_view utf8) noexcept;
  void Finish() noexcept;

  // What safeUnmarshal returns for the whole reply, and the same report of a
  // fault on standard output, written by each call (as each safeUnmarshal
  // would).
  std::optional<std::string> Result() const;

 private:
  template <typename F>
  void Guarded(F&& step) noexcept;
  void Fault(std::string_view what) noexcept;

  StreamCleaner cleaner_;
  std::unique_ptr<EnvelopeDecoder> decoder_;
  bool done_ = false;
  std::optional<std::string> result_;
  std::optional<std::string> fault_;
};

}  // namespace lr
