#include "base/unicode.h"
#include "config/gateway/verdict.h"
#include "config/pipeline/sync.h"
#include "routes/routes.h"
#include "routes/texts.h"

namespace lr {

Outcome VoucherSync(const HttpRequestHead&, RequestBody body) {
  if (!body.ok) return PlainTextReply(400, texts::kUnableToReadBody);

  VoucherSyncRequest req;
  if (auto fault = DecodeSyncRequest(body.bytes, req)) {
    std::string error = std::string(texts::kInvalidJsonPrefix) + *fault;
    const std::string_view trimmed = TrimView(body.bytes);
    if (!trimmed.empty() && trimmed.front() == '<') error = std::string(texts::kGotXml);
    return writeJSON(simpleOutput(0, std::move(error)));
  }

  // A masters request: nothing else of the request is looked at.
  if (std::string masters = Trim(req.PushMastersXML); !masters.empty()) {
    return BlockingReply(
        [masters = std::move(masters)] { return writeJSON(ImportMasters(masters)); });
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
    if ((req.*r.field).empty()) return writeJSON(simpleOutput(0, std::string(r.error)));
  }
  return BlockingReply([req = std::move(req)] { return writeJSON(SyncVoucher(req)); });
}

}  // namespace lr
