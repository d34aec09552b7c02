/*
 * Feeds replies held in memory through the streaming readers. A verdict function builds a
 * ReplyReader, and ReadWhole feeds it, takes the verdict and then reports any fault. Functions
 * given a caller instead wrap it with Streamed and pass it to the overload for streaming callers.
 * A reader handed to a ReplyReader by pointer is declared before it, so it is destroyed after it.
 */
#include "support/whole_reply.h"

#include <exception>
#include <utility>

#include "gateway/reply_unmarshal.h"
#include "gateway/transport.h"

namespace lr {
namespace {

// A reader's verdict over a reply held whole, with the console's report of
// a decoding fault the verdict met.
template <typename Verdict>
auto ReadWhole(const TallyCallResult& result, ReplyReader& reply, Verdict verdict) {
  // The reply is finished before the verdict runs, and out holds the verdict so that a fault met
  // while reaching it can still be reported before returning.
  ReadWholeReply(result, reply);
  auto out = verdict(reply);
  WriteRecoveredFault(reply);
  return out;
}

}  // namespace

// An empty body gives no Piece call, but Head and Finish still run, and Finish receives the call's
// error if there was one.
void ReadWholeReply(const TallyCallResult& result, ReplyReader& reader) {
  reader.Head(result.ContentType);
  const std::string_view body = result.Body;
  for (size_t at = 0; at < body.size(); at += kReplyPieceBytes)
    reader.Piece(body.substr(at, kReplyPieceBytes));
  reader.Finish(result.Err);
}

std::optional<std::string> SafeUnmarshal(std::string_view data, Envelope& target,
                                         const ReplyLimits& limits, const DecodeOptions& options,
                                         size_t stagingBytes) {
  StreamingUnmarshal decode(target, nullptr, limits, options);
  // In pieces, as if it arrived so: the cleaned text never exists whole.
  const size_t piece = stagingBytes != 0 ? stagingBytes : kReplyPieceBytes;
  // substr cuts the last piece to what is left: 10 bytes with a stagingBytes of 4 are fed as 4, 4
  // and 2.
  for (size_t at = 0; at < data.size(); at += piece) decode.Feed(data.substr(at, piece));
  decode.Finish();
  // A contained fault is only written out here; what the caller gets comes from Result alone.
  if (decode.Fault()) WriteRecoveredLine(*decode.Fault());
  return decode.Result();
}

std::string TallyResponseError(const TallyCallResult& result, const ReplyLimits& limits,
                               const DecodeOptions& options) {
  ReplyReader reply(nullptr, limits, options);
  // The lambda's argument is a ReplyReader, so this picks the overload for readers and does not
  // call itself.
  return ReadWhole(result, reply, [](ReplyReader& r) { return TallyResponseError(r); });
}

std::string TallyResponseError(const TallyCallResult& result, Envelope& envelope) {
  ReplyReader reply;
  std::string err = ReadWhole(result, reply, [](ReplyReader& r) { return TallyResponseError(r); });
  // The envelope is moved out only after the verdict has read it, and it replaces the caller's
  // whatever err says.
  envelope = std::move(reply.Decoded());
  return err;
}

ResultMap GateImportResult(const TallyCallResult& result) {
  ReplyReader reply;
  return ReadWhole(result, reply, [](ReplyReader& r) { return GateImportResult(r); });
}

TallyStreamCaller Streamed(const TallyCaller& call) {
  // call is captured by copy, so the returned function may outlive the caller it was made from.
  return [call](std::string_view xml, ReplySink& sink) -> std::optional<std::string> {
    TallyCallResult r = call(xml);
    // A failed call returns before Head, so the sink sees nothing of the reply, not even a body
    // that came with the error.
    if (r.Err) return r.Err;
    sink.Head(r.ContentType);
    const std::string_view body = r.Body;
    for (size_t at = 0; at < body.size(); at += kReplyPieceBytes)
      sink.Piece(body.substr(at, kReplyPieceBytes));
    return std::nullopt;
  };
}

ResultMap SyncVoucher(const VoucherSyncRequest& req, const TallyCaller& call,
                      const PipelineOptions& options) {
  // Streamed changes the caller's type, which selects the streaming overload rather than this one
  // again.
  return SyncVoucher(req, Streamed(call), options);
}

ResultMap ProcessHybridDup(std::string_view companyName, std::string_view voucherNumber,
                           std::string_view voucherType, std::string_view uuid,
                           std::string_view fallbackDate, const TallyCaller& call,
                           const PipelineOptions& options) {
  return ProcessHybridDup(companyName, voucherNumber, voucherType, uuid, fallbackDate,
                          Streamed(call), options);
}

ResultMap ProcessVoucherTypeCheck(const TallyCallResult& result, std::string_view voucherType) {
  NoVouchers none;
  ReplyReader reply(&none);
  return ReadWhole(result, reply,
                   [&](ReplyReader& r) { return ProcessVoucherTypeCheck(r, voucherType); });
}

FilterHits FilteredCollectionHits(const TallyCallResult& result, std::string_view voucherNumber,
                                  std::string_view voucherType) {
  FilterHitsReader filter(voucherNumber, voucherType);
  ReplyReader reply(&filter);
  // The verdict comes from the same filter the reply was given, so it must be captured by
  // reference, not copied.
  return ReadWhole(result, reply, [&](ReplyReader& r) { return filter.Take(r); });
}

ResultMap ProcessVoucherDup(const TallyCallResult& result, std::string_view voucherNumber,
                            std::string_view voucherType, std::string_view uuid) {
  VoucherDupReader dup(voucherNumber, voucherType, uuid);
  ReplyReader reply(&dup);
  return ReadWhole(result, reply, [&](ReplyReader& r) { return dup.Verdict(r); });
}

ResultMap ProcessVoucherConfirm(const TallyCallResult& result, std::string_view voucherNumber,
                                std::string_view voucherType, std::string_view uuid) {
  VoucherConfirmReader confirm(voucherNumber, voucherType, uuid);
  ReplyReader reply(&confirm);
  return ReadWhole(result, reply, [&](ReplyReader& r) { return confirm.Verdict(r); });
}

}  // namespace lr
