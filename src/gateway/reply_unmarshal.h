// The unmarshal stage of a reply's reading: the cleaning (reply_clean.h)
// and the strict decoding (envelope_decoder.h) of a reply's UTF-8, with
// every fault of either contained. Tally writes undeclared "UDF:" prefixes
// and text a strict reader refuses; this is the tolerant decoding that takes
// them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/envelope.h"
#include "gateway/envelope_decoder.h"
#include "gateway/reply_clean.h"

namespace lr {

// Writes "Recovered from XML unmarshaling error: <what>" on standard output:
// the report of a fault contained in a decoding. Never throws.
void WriteRecoveredLine(std::string_view what) noexcept;

// The tolerant decoding of a reply read as it arrives: the cleaning and the
// strict decoding, fed piece by piece, with every fault of either contained.
class StreamingUnmarshal {
 public:
  // target (and sink, when given) must outlive this.
  StreamingUnmarshal(Envelope& target, VoucherSink* sink,
                     const ReplyLimits& limits = kDefaultReplyLimits,
                     const DecodeOptions& options = {});
  ~StreamingUnmarshal();
  StreamingUnmarshal(const StreamingUnmarshal&) = delete;
  StreamingUnmarshal& operator=(const StreamingUnmarshal&) = delete;

  // The reply's next bytes (UTF-8, uncleaned). Never throws: a fault ends
  // the decoding, keeping what was filled before it.
  void Feed(std::string_view utf8) noexcept;
  void Finish() noexcept;

  // The reply was turned from UTF-16: its declaration may name UTF-16.
  void AcceptUtf16Declaration() noexcept { decoder_->AcceptUtf16Declaration(); }

  // The decoding error's text, or nullopt on success. A contained fault
  // counts as success, the target keeping what was filled before it.
  std::optional<std::string> Result() const;
  // The fault contained, if any (its text; empty when even that could not
  // be kept). Nothing reports it: a caller that shows it says so
  // (WriteRecoveredLine).
  const std::optional<std::string>& Fault() const { return fault_; }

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
