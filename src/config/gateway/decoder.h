// The strict decoding of a cleaned reply into an Envelope, fed as the text
// arrives.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/gateway/envelope.h"

namespace lr {

// Takes a register's vouchers as each one is read, instead of the envelope
// keeping them all. group says where the voucher stood, in the order
// registerVouchers lists them: 0 DATA's COLLECTION, 1 DATA's messages,
// 2 DATA's REQUESTDATA messages, 3 to 5 the same three of IMPORTDATA. Within
// a group the vouchers come in their order.
class VoucherSink {
 public:
  virtual ~VoucherSink() = default;
  virtual void Voucher(int group, TallyVoucher&& voucher) = 0;
};

class EnvelopeDecoder {
 public:
  // target receives the records; with a sink, the vouchers go to it and the
  // envelope keeps everything else. pieceBytes is how much expat is given at
  // a time (0: the decoder's own size).
  EnvelopeDecoder(Envelope& target, VoucherSink* sink, size_t pieceBytes = 0);
  ~EnvelopeDecoder();
  EnvelopeDecoder(const EnvelopeDecoder&) = delete;
  EnvelopeDecoder& operator=(const EnvelopeDecoder&) = delete;

  // The next piece of the cleaned text. Throws what a fault throws; the
  // decoder must not be fed after that.
  void Feed(std::string_view cleaned);
  // The same without a copy: append the piece to Input(), then call Fed().
  // Not once Settled().
  std::string& Input();
  void Fed();

  // The end of the text: the decoding error's text, or nullopt on success.
  // May throw like Feed.
  std::optional<std::string> Finish();

  // Whether the outcome is settled (an error, or the document element
  // closed): whatever follows is never read.
  bool Settled() const;

  // After a fault: the records still open go to the sink as far as they were
  // filled, as an envelope would hold them.
  void Abandon();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

namespace decode_detail {
// Compiles the key search's pattern.
void InitKeyPattern();
}  // namespace decode_detail

}  // namespace lr
