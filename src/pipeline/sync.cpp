#include "pipeline/sync.h"

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/unicode.h"
#include "gateway/requests.h"
#include "gateway/transport.h"
#include "gateway/verdict.h"
#include "pipeline/stages.h"
#include "pipeline/texts.h"
#include "pipeline/trace.h"

namespace lr {

namespace texts = pipeline_texts;

TallyStreamCaller Streamed(const TallyCaller& call) {
  return [call](std::string_view xml, ReplySink& sink) -> std::optional<std::string> {
    TallyCallResult r = call(xml);
    if (r.Err) return r.Err;
    sink.Head(r.ContentType);
    const std::string_view body = r.Body;
    for (size_t at = 0; at < body.size(); at += kReplyPieceBytes) {
      sink.Piece(body.substr(at, kReplyPieceBytes));
    }
    return std::nullopt;
  };
}

std::optional<std::string> ReadCall(const TallyStreamCaller& call, std::string_view xml,
                                    ReplyReader& reply, RemoteIDStream& trace) {
  reply.AddObserver(&trace);
  std::optional<std::string> err = call(xml, reply);
  reply.Finish(err);
  return err;
}

ResultMap SyncVoucher(const VoucherSyncRequest& req) { return SyncVoucher(req, TallyStreamCall); }

ResultMap SyncVoucher(const VoucherSyncRequest& req, const TallyCaller& call) {
  return SyncVoucher(req, Streamed(call));
}

ResultMap SyncVoucher(const VoucherSyncRequest& req, const TallyStreamCaller& call) {
  const std::string voucherNumber = Trim(req.VoucherNumber);
  const std::string uuid = Trim(req.UUID);
  const std::string date = Trim(req.Date);
  const std::string voucherType = Trim(req.VoucherType);
  const std::string companyName = Trim(req.CompanyName);
  // The document is pushed from the request as it stands: no copy of it.
  const std::string_view pushXML = TrimView(req.PushXML);

  // Stage 0: the voucher type must exist.
  {
    NoVouchers none;
    ReplyReader reply(&none);
    RemoteIDStream trace;
    const std::optional<std::string> callErr =
        ReadCall(call, BuildVoucherTypeCheckXML(voucherType), reply, trace);
    std::string err = ProcessVoucherTypeCheck(reply, voucherType).Error;
    if (!err.empty()) {
      trace.Print(texts::kStepVoucherType, callErr.has_value(),
                  Format(texts::kVoucherTypeCheckFailed, {err}));
      return simpleOutput(0, std::move(err));
    }
    trace.Print(texts::kStepVoucherType, callErr.has_value(), texts::kVoucherTypeFound);
  }

  // Stages 1 to 4: no other voucher may hold the number.
  if (std::string err =
          ProcessHybridDup(companyName, voucherNumber, voucherType, uuid, date, call).Error;
      !err.empty()) {
    return simpleOutput(0, std::move(err));
  }

  // Stage 5: the push. An import made here is never undone.
  {
    NoVouchers none;
    ReplyReader reply(&none);
    RemoteIDStream trace;
    const std::optional<std::string> callErr = ReadCall(call, pushXML, reply, trace);
    std::string err = GateImportResult(reply).Error;
    if (!err.empty()) {
      trace.Print(texts::kStepPushResult, callErr.has_value(), Format(texts::kPushFailed, {err}));
      return simpleOutput(0, std::move(err));
    }
    trace.Print(texts::kStepPushResult, callErr.has_value(), texts::kPushOK);
  }

  // Stage 6: the voucher must now be in that day's register under the uuid.
  VoucherConfirmReader confirm(voucherNumber, voucherType, uuid);
  ReplyReader reply(&confirm);
  RemoteIDStream trace;
  const std::optional<std::string> confirmErr =
      ReadCall(call, BuildVoucherRegisterXML(companyName, date, date), reply, trace);
  ResultMap confirmed = confirm.Verdict(reply);
  const std::string message = confirmed.Error;
  std::string outcome;
  if (!TrimView(message).empty()) {
    outcome = Format(texts::kConfirmFailed, {message});
  } else if (confirmErr) {
    outcome = Format(texts::kConfirmCallFailed, {*confirmErr});
  } else {
    outcome = texts::kConfirmOK;
  }
  trace.Print(texts::kStepConfirmRegister, confirmErr.has_value(), outcome);
  return confirmed;
}

}  // namespace lr
