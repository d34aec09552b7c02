#include "base/unicode.h"
#include "pipeline/masters.h"
#include "pipeline/sync.h"
#include "routes/routes.h"
#include "routes/texts.h"

namespace lr {
namespace {

// The outcome with what the request became, for the request log.
Outcome Noted(Outcome outcome, RequestNote::Kind kind, const VoucherSyncRequest* req = nullptr) {
  outcome.note.kind = kind;
  if (req != nullptr) {
    outcome.note.uuid = Trim(req->UUID);
    outcome.note.voucher_number = Trim(req->VoucherNumber);
    outcome.note.voucher_type = Trim(req->VoucherType);
    outcome.note.company = Trim(req->CompanyName);
  }
  return outcome;
}

}  // namespace

Outcome VoucherSync(const HttpRequestHead&, RequestBody body) {
  using Kind = RequestNote::Kind;
  if (!body.ok) return Noted(PlainTextReply(400, texts::kUnableToReadBody), Kind::kIntakeError);

  VoucherSyncRequest req;
  if (auto fault = DecodeSyncRequest(body.bytes, req)) {
    std::string error = std::string(texts::kInvalidJsonPrefix) + *fault;
    const std::string_view trimmed = TrimView(body.bytes);
    if (!trimmed.empty() && trimmed.front() == '<') error = std::string(texts::kGotXml);
    return Noted(writeJSON(simpleOutput(0, std::move(error))), Kind::kIntakeError);
  }

  // A masters request: nothing else of the request is looked at (the log
  // shows whatever voucher fields came with it).
  if (std::string masters = Trim(req.PushMastersXML); !masters.empty()) {
    return Noted(
        BlockingReply([masters = std::move(masters)] { return writeJSON(ImportMasters(masters)); }),
        Kind::kMastersImport, &req);
  }

  struct Required {
    std::string VoucherSyncRequest::*field;
    std::string_view error;
  };
  static constexpr Required kRequired[] = {
      {&VoucherSyncRequest::VoucherNumber, texts::kVoucherNumberRequired},
      {&VoucherSyncRequest::UUID, texts::kUuidRequired},
      {&VoucherSyncRequest::Date, texts::kDateRequired},
      {&VoucherSyncRequest::VoucherType, texts::kVoucherTypeRequired},
      {&VoucherSyncRequest::CompanyName, texts::kCompanyNameRequired},
      {&VoucherSyncRequest::PushXML, texts::kPushXmlRequired},
  };
  for (const auto& r : kRequired) {
    req.*r.field = Trim(req.*r.field);
  }
  for (const auto& r : kRequired) {
    if ((req.*r.field).empty()) {
      return Noted(writeJSON(simpleOutput(0, std::string(r.error))), Kind::kIntakeError, &req);
    }
  }
  Outcome sync = Noted(Outcome(), Kind::kVoucherSync, &req);
  sync.work = [req = std::move(req)] { return writeJSON(SyncVoucher(req)); };
  return sync;
}

}  // namespace lr
