// The last stage of a reply's reading: the strict decoding of the cleaned
// text into an Envelope, fed as the text arrives. Its helpers sit beside it:
// envelope_prolog (what comes before the document element), envelope_records
// (what each record reads of its children), envelope_numbers (the records'
// numbers) and envelope_ascii.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/envelope.h"
#include "gateway/reply_limits.h"

namespace lr {

// Where a voucher stood in a reply, in the order RegisterVouchers lists
// them: DATA's COLLECTION, DATA's messages, DATA's REQUESTDATA messages, then
// the same three of IMPORTDATA.
enum class VoucherGroup : uint8_t {
  kDataCollection,
  kDataMessages,
  kDataRequestData,
  kImportCollection,
  kImportMessages,
  kImportRequestData,
};
inline constexpr size_t kVoucherGroupCount = 6;

// A group as an index into a table of kVoucherGroupCount entries.
constexpr size_t GroupIndex(VoucherGroup group) { return static_cast<size_t>(group); }

// Takes a register's vouchers as each one is read, instead of the envelope
// keeping them all. Within a group the vouchers come in their order.
class VoucherSink {
 public:
  virtual ~VoucherSink() = default;
  virtual void Voucher(VoucherGroup group, TallyVoucher&& voucher) = 0;
};

// Runs at the start of every element the decoder reads into a record, with
// the element's local name. A test gives one that throws to raise a fault in
// the middle of a decode.
using DecodeProbe = void (*)(std::string_view localName);

// How a decoding is driven beyond its caps. The defaults are production's;
// tests change them to reach what small inputs otherwise would not.
struct DecodeOptions {
  // How much expat is given at a time (0: the decoder's own size). Small
  // pieces reach the joins between pieces with small inputs.
  size_t PieceBytes = 0;
  // Called at the start of every element read into a record (none: nothing).
  DecodeProbe Probe = nullptr;
  // When set, what expat reads on each call is added to it: the text it is
  // given, and what it held of a token cut by the previous piece's end, read
  // again. For tests of the decoding's cost.
  size_t* ExpatReads = nullptr;
};

class EnvelopeDecoder {
 public:
  // target receives the records; with a sink, the vouchers go to it and the
  // envelope keeps everything else. limits are the caps on what the
  // decoding holds.
  EnvelopeDecoder(Envelope& target, VoucherSink* sink,
                  const ReplyLimits& limits = kDefaultReplyLimits,
                  const DecodeOptions& options = {});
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

  // The reply was turned from UTF-16 into UTF-8: an XML declaration that
  // names UTF-16 is accepted. Before the first piece.
  void AcceptUtf16Declaration();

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
// The decoder's positions count bytes of the whole cleaned text, however
// long, while it holds only a window of it.
// The position of an expat byte index, counted from base (where expat's
// text starts). Throws std::out_of_range for a negative index (what a
// 32-bit index past 2 GiB would give) or one past any text.
size_t TextPosition(size_t base, int64_t expatIndex);
// Where a position stands in a window that holds the text from windowStart
// on (windowSize bytes; its end included). Throws std::out_of_range for a
// position outside it, so that no pointer outside the window is ever made.
size_t WindowIndex(size_t position, size_t windowStart, size_t windowSize);
}  // namespace decode_detail

}  // namespace lr
