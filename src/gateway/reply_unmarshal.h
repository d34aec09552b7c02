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

// Cleans data with EscapeXML and decodes it into target. Returns the decoding
// error's text, or nullopt on success. Never throws: an unexpected fault is
// reported on standard output as "Recovered from XML unmarshaling error: ..."
// and counts as success, target keeping what was filled before it.
std::optional<std::string> SafeUnmarshal(std::string_view data, Envelope& target);

// SafeUnmarshal for a reply read as it arrives: the same cleaning, decoding
// and containment of faults, fed piece by piece.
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

  // The reply was turned from UTF-16: its declaration may name UTF-16.
  void AcceptUtf16Declaration() noexcept { decoder_->AcceptUtf16Declaration(); }

  // What SafeUnmarshal returns for the whole reply, and the same report of a
  // fault on standard output, written by each call (as each SafeUnmarshal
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

// A seam for tests: makes the decoding on the calling thread read its input
// in pieces of pieceBytes, cleaned through a buffer of stagingBytes, so that
// tests reach the joins between pieces with small inputs. 0 and 0 restore
// the defaults.
void SetDecodePiecesForTesting(size_t pieceBytes, size_t stagingBytes);

}  // namespace lr
