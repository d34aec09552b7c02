#include <string>

#include "base/unicode.h"
#include "config/gateway/envelope.h"
#include "config/gateway/verdict.h"
#include "config/pipeline/stages.h"
#include "config/pipeline/texts.h"

namespace lr {

namespace texts = pipeline_texts;

ResultMap ProcessVoucherConfirm(const TallyCallResult& result, std::string_view voucherNumber,
                                std::string_view voucherType, std::string_view uuid) {
  Envelope envelope;
  // A reply that decodes only in part is still searched for the voucher.
  if (std::string err = tallyResponseError(result, envelope); !err.empty()) {
    return simpleOutput(0, std::move(err));
  }
  const std::string number = Trim(voucherNumber);
  const std::string type = Trim(voucherType);
  const std::string id = Trim(uuid);
  std::string foundType = type;
  for (const TallyVoucher& v : registerVouchers(std::move(envelope))) {
    const std::string_view vNumber = TrimView(v.VoucherNumber);
    const std::string_view vType = TrimView(v.VoucherType);
    if (!number.empty() && number != vNumber) continue;
    if (!type.empty() && !EqualFold(type, vType)) continue;
    if (foundType.empty()) foundType = vType;
    if (!id.empty() && id == TrimView(v.RemoteID)) return simpleOutput(1, "");
  }
  std::string msg(texts::kConfirmNotFoundPrefix);
  msg.append(number).append(texts::kConfirmNotFoundType);
  msg.append(foundType.empty() ? texts::kUnknown : std::string_view(foundType));
  msg.append(texts::kConfirmNotFoundSuffix);
  return simpleOutput(0, std::move(msg));
}

}  // namespace lr
