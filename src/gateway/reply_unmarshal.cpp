// The streaming driver of the decoding: a reply's bytes, as they arrive, go
// through the cleaning (reply_clean.h) into the decoder
// (envelope_decoder.h), and a fault of either is contained here.
#include "gateway/reply_unmarshal.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "gateway/texts.h"
#include "gateway/transport.h"

namespace lr {

namespace tx = gateway_texts;

void WriteRecoveredLine(std::string_view what) noexcept {
  try {
    WriteStdout(Format(tx::kRecovered, {what}));
  } catch (...) {
    // No memory for the line: its parts, one write each.
    try {
      const size_t at = tx::kRecovered.find("%s");
      WriteStdout(tx::kRecovered.substr(0, at));
      WriteStdout(what);
      WriteStdout(tx::kRecovered.substr(at + 2));
    } catch (...) {
    }
  }
}

StreamingUnmarshal::StreamingUnmarshal(Envelope& target, VoucherSink* sink,
                                       const ReplyLimits& limits, const DecodeOptions& options)
    : decoder_(std::make_unique<EnvelopeDecoder>(target, sink, limits, options)) {}

StreamingUnmarshal::~StreamingUnmarshal() = default;

template <typename F>
void StreamingUnmarshal::Guarded(F&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    Fault(e.what());
  } catch (...) {
    Fault(tx::kUnknownFault);
  }
}

void StreamingUnmarshal::Fault(std::string_view what) noexcept {
  done_ = true;
  try {
    fault_ = std::string(what);
  } catch (...) {
    fault_ = std::string();
  }
  try {
    decoder_->Abandon();
  } catch (...) {
  }
}

void StreamingUnmarshal::Feed(std::string_view utf8) noexcept {
  if (done_ || decoder_->Settled()) return;
  Guarded([&] {
    // Cleaned straight into the decoder's own buffer.
    cleaner_.Feed(utf8, decoder_->Input());
    decoder_->Fed();
  });
}

void StreamingUnmarshal::Finish() noexcept {
  if (done_) return;
  Guarded([&] {
    if (!decoder_->Settled()) {
      cleaner_.Finish(decoder_->Input());
      decoder_->Fed();
    }
    result_ = decoder_->Finish();
    done_ = true;
  });
}

std::optional<std::string> StreamingUnmarshal::Result() const {
  if (fault_) return std::nullopt;
  return result_;
}

}  // namespace lr
