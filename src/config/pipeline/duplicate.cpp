#include <string>

#include "base/unicode.h"
#include "config/gateway/envelope.h"
#include "config/gateway/verdict.h"
#include "config/pipeline/stages.h"
#include "config/pipeline/texts.h"

namespace lr {
namespace {

namespace texts = pipeline_texts;

// Tally writes DATE as eight digits, YYYYMMDD; shown as YYYY-MM-DD. Any other
// form is shown as it is, an empty one as "Unknown".
std::string ShownDate(const std::string& date) {
  if (date.empty()) return std::string(texts::kUnknown);
  if (date.size() != 8) return date;
  return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
}

}  // namespace

FilterHits filteredCollectionHits(const TallyCallResult& result, std::string_view voucherNumber,
                                  std::string_view voucherType) {
  FilterHits out;
  Envelope envelope;
  out.Error = tallyResponseError(result, envelope);
  if (!out.Error.empty()) return out;
  const std::string number = Trim(voucherNumber);
  const std::string type = Trim(voucherType);
  for (TallyVoucher& v : registerVouchers(envelope)) {
    if (!number.empty() && number != TrimView(v.VoucherNumber)) continue;
    if (!type.empty() && !EqualFold(type, TrimView(v.VoucherType))) continue;
    out.Hits.push_back(std::move(v));
  }
  // The local filter only narrows Tally's answer: when it keeps nothing, the
  // collection Tally listed stands as it is.
  if (out.Hits.empty() && envelope.Body.Data.Collection) {
    out.Hits = envelope.Body.Data.Collection->Vouchers;
  }
  return out;
}

ResultMap ProcessVoucherDup(const TallyCallResult& result, std::string_view voucherNumber,
                            std::string_view voucherType, std::string_view uuid) {
  Envelope envelope;
  if (std::string err = tallyResponseError(result, envelope); !err.empty()) {
    return simpleOutput(0, std::move(err));
  }
  const std::string number = Trim(voucherNumber);
  const std::string type = Trim(voucherType);
  const std::string id = Trim(uuid);
  for (const TallyVoucher& v : registerVouchers(std::move(envelope))) {
    const std::string_view vNumber = TrimView(v.VoucherNumber);
    const std::string_view vType = TrimView(v.VoucherType);
    const std::string_view vID = TrimView(v.RemoteID);
    if (vID.empty()) continue;
    if (!number.empty() && number != vNumber) continue;
    if (!type.empty() && !EqualFold(type, vType)) continue;
    if (!id.empty() && id == vID) continue;  // the caller's own voucher: an edit
    std::string msg(texts::kDuplicateVoucherPrefix);
    msg.append(vNumber.empty() ? std::string_view(number) : vNumber);
    msg.append(texts::kDuplicateVoucherType);
    msg.append(vType.empty() ? texts::kUnknown : vType);
    msg.append(texts::kDuplicateVoucherOn);
    msg.append(ShownDate(Trim(v.Date)));
    return simpleOutput(0, std::move(msg));
  }
  return simpleOutput(0, "");
}

}  // namespace lr
