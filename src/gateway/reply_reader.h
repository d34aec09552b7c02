// One Tally reply read as it arrives. The transport hands the body over in
// pieces (ReplySink); ReplyReader passes each piece through the stages, in
// this order:
//   1. reply_transcode   UTF-16 turned into UTF-8 (UTF-8 passes untouched);
//   2. reply_watch       the "<RESPONSE>" watch of a plain reply;
//   3. reply_clean       the references and characters XML refuses dropped;
//   4. reply_unmarshal   the tolerant decoding, containing every fault, into
//   5. envelope_decoder  the strict decoding into the Envelope's records
//                        (envelope_prolog, envelope_voucher beside it).
// It keeps what the verdicts need: the envelope's small records, the
// vouchers through a VoucherSink, and the body only as far as a plain reply
// could need it, each within the caps of reply_limits.h. Observers (the
// trace) see the UTF-8 as it passes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/envelope.h"
#include "gateway/envelope_decoder.h"
#include "gateway/reply_transcode.h"
#include "gateway/reply_unmarshal.h"
#include "gateway/reply_watch.h"

namespace lr {

class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // The reply's Content-Type, once, before any piece ("" when absent).
  virtual void Head(std::string_view contentType) { (void)contentType; }
  virtual void Piece(std::string_view bytes) = 0;
};

class ReplyReader : public ReplySink {
 public:
  // Without a sink, the envelope keeps the vouchers. limits cap what the
  // reading holds; options drive the decoding (tests change them).
  explicit ReplyReader(VoucherSink* vouchers = nullptr,
                       const ReplyLimits& limits = kDefaultReplyLimits,
                       const DecodeOptions& options = {});
  ~ReplyReader() override;

  // Others that see the reply, in UTF-8, as it passes (the trace).
  void AddObserver(ReplySink* observer) { observers_.push_back(observer); }

  void Head(std::string_view contentType) override;
  void Piece(std::string_view bytes) override;
  // The end of the reply, with the call's error when it failed: a failed
  // call reads as an empty body with that error.
  void Finish(std::optional<std::string> callError);

  const std::optional<std::string>& CallError() const { return callError_; }
  // PlainResponseText(body)
  std::optional<std::string> PlainText() const;
  // The decoding's outcome: its error's text, or nullopt on success (a
  // contained fault counts as success, Decoded() keeping what was filled
  // before it). Each reading of a contained fault is noted for
  // WriteRecoveredFault.
  std::optional<std::string> Unmarshal();
  Envelope& Decoded() { return envelope_; }

 private:
  void Pass(std::string_view utf8);

  std::optional<ReplyTranscoder> transcoder_;
  Envelope envelope_;
  StreamingUnmarshal unmarshal_;
  PlainReplyWatch plain_;
  std::vector<ReplySink*> observers_;
  std::string utf8_;
  std::optional<std::string> callError_;
  bool utf16Told_ = false;  // the decoder knows the reply was UTF-16
  size_t faultReads_ = 0;   // Unmarshal calls that met a contained fault, not yet reported

  friend void WriteRecoveredFault(ReplyReader& reply) noexcept;
};

// The report of a fault the reply's decoding contained, on standard output
// ("Recovered from XML unmarshaling error: ..."), once for each time a
// verdict read the decoding's outcome (Unmarshal) and met it since the last
// report; nothing when none did. Reading a verdict writes nothing: the
// console's trace calls this after the verdict. Never throws.
void WriteRecoveredFault(ReplyReader& reply) noexcept;

}  // namespace lr
