/*
 * Turns a reply's bytes into UTF-8 as they arrive and gives each piece, in turn, to the plain-text
 * keeper, the decoder and the observers. Calls come as Head, Piece for each part, then Finish,
 * which passes on what the transcoder still held before it ends the decoding. Without Head, the
 * transcoder is set up with no content type.
 */
#include "gateway/reply_reader.h"

#include "gateway/reply_limits.h"

namespace lr {

ReplyReader::ReplyReader(VoucherSink* vouchers, const ReplyLimits& limits,
                         const DecodeOptions& options)
    : unmarshal_(envelope_, vouchers, limits, options), plain_(limits.plainTextBytes) {}

ReplyReader::~ReplyReader() = default;

void ReplyReader::Head(std::string_view contentType) {
  transcoder_.emplace(contentType);
  for (ReplySink* o : observers_) o->Head(contentType);
}

void ReplyReader::Pass(std::string_view utf8) {
  if (utf8.empty()) return;
  plain_.Feed(utf8);
  unmarshal_.Feed(utf8);
  for (ReplySink* o : observers_) o->Piece(utf8);
}

void ReplyReader::Piece(std::string_view bytes) {
  if (!transcoder_) transcoder_.emplace();
  // UTF-8, once known to be, passes without a copy: most replies tell so
  // on their first piece.
  transcoder_->Look(bytes);
  if (transcoder_->Passes()) return Pass(bytes);
  utf8_.clear();
  transcoder_->Feed(bytes, utf8_);
  // Told once, and before the decoder gets the converted text.
  if (transcoder_->IsUtf16() && !utf16Told_) {
    unmarshal_.AcceptUtf16Declaration();
    utf16Told_ = true;
  }
  Pass(utf8_);
}

void ReplyReader::Finish(std::optional<std::string> callError) {
  callError_ = std::move(callError);
  if (!transcoder_) transcoder_.emplace();
  utf8_.clear();
  transcoder_->Finish(utf8_);
  if (transcoder_->IsUtf16() && !utf16Told_) {
    unmarshal_.AcceptUtf16Declaration();
    utf16Told_ = true;
  }
  Pass(utf8_);
  std::string().swap(utf8_);
  unmarshal_.Finish();
}

std::optional<std::string> ReplyReader::PlainText() const { return plain_.Text(); }

std::optional<std::string> ReplyReader::Unmarshal() {
  // Each read of a failed result is counted; WriteRecoveredFault writes one line for each and
  // brings the count back to 0, so two reads give two lines and a second report adds none.
  if (unmarshal_.Fault()) ++faultReads_;
  return unmarshal_.Result();
}

void WriteRecoveredFault(ReplyReader& reply) noexcept {
  const std::optional<std::string>& fault = reply.unmarshal_.Fault();
  if (!fault) return;
  for (; reply.faultReads_ > 0; --reply.faultReads_) WriteRecoveredLine(*fault);
}

}  // namespace lr
