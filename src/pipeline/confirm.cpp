#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "gateway/gateway.h"
#include "pipeline/stages.h"
#include "pipeline/texts.h"

namespace lr {

namespace texts = pipeline_texts;

VoucherConfirmReader::VoucherConfirmReader(std::string_view voucherNumber,
                                           std::string_view voucherType, std::string_view uuid)
    : number_(Trim(voucherNumber)), type_(Trim(voucherType)), id_(Trim(uuid)) {}

void VoucherConfirmReader::Voucher(VoucherGroup group, TallyVoucher&& v) {
  if (found_) return;
  const std::string_view vNumber = TrimView(v.VoucherNumber);
  const std::string_view vType = TrimView(v.VoucherType);
  if (!number_.empty() && number_ != vNumber) return;
  if (!type_.empty() && !EqualFold(type_, vType)) return;
  auto& first = firstType_[GroupIndex(group)];
  if (first.empty()) first = vType;
  if (!id_.empty() && id_ == TrimView(v.RemoteID)) found_ = true;
}

ResultMap VoucherConfirmReader::Verdict(ReplyReader& reply) {
  // A reply that decodes only in part is still searched for the voucher.
  if (std::string err = TallyResponseError(reply); !err.empty()) {
    return simpleOutput(0, std::move(err));
  }
  if (found_) return simpleOutput(1, "");
  // The type shown is the request's, else the first that matched in the
  // register's order.
  std::string foundType = type_;
  for (const std::string& t : firstType_) {
    if (!foundType.empty()) break;
    foundType = t;
  }
  return simpleOutput(
      0, Format(texts::kConfirmNotFound,
                {number_, foundType.empty() ? texts::kUnknown : std::string_view(foundType)}));
}

}  // namespace lr
