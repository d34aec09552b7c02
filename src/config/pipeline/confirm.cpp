/*
 * Confirms that a pushed voucher stands in the Voucher Register under the request's uuid.
 * ProcessVoucherConfirm runs the reply through a reader whose Voucher method takes vouchers singly
 * and keeps only whether one matched and which types it met. Verdict turns that state into a
 * result, so it must come after the whole reply is read.
 */
#include <string>

#include "base/unicode.h"
#include "config/gateway/envelope.h"
#include "config/gateway/verdict.h"
#include "config/pipeline/stages.h"
#include "config/pipeline/texts.h"

namespace lr {

namespace texts = pipeline_texts;

VoucherConfirmReader::VoucherConfirmReader(std::string_view voucherNumber,
                                           std::string_view voucherType, std::string_view uuid)
    : number_(Trim(voucherNumber)), type_(Trim(voucherType)), id_(Trim(uuid)) {}

void VoucherConfirmReader::Voucher(int group, TallyVoucher&& v) {
  if (found_) return;
  const std::string_view vNumber = TrimView(v.VoucherNumber);
  const std::string_view vType = TrimView(v.VoucherType);
  if (!number_.empty() && number_ != vNumber) return;
  if (!type_.empty() && !EqualFold(type_, vType)) return;
  // A voucher with the right number and type but another REMOTEID still leaves its type here, for
  // the not-found message; a blank type leaves the slot open.
  auto& first = firstType_[static_cast<size_t>(group)];
  if (first.empty()) first = vType;
  // An empty uuid never matches, whereas an empty number or type lets any voucher through.
  if (!id_.empty() && id_ == TrimView(v.RemoteID)) found_ = true;
}

ResultMap VoucherConfirmReader::Verdict(ReplyReader& reply) {
  // A reply that decodes only in part is still searched for the voucher.
  if (std::string err = tallyResponseError(reply); !err.empty()) {
    // An error outranks a match: even with found_ set, the result is status 0.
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
  std::string msg(texts::kConfirmNotFoundPrefix);
  msg.append(number_).append(texts::kConfirmNotFoundType);
  msg.append(foundType.empty() ? texts::kUnknown : std::string_view(foundType));
  msg.append(texts::kConfirmNotFoundSuffix);
  return simpleOutput(0, std::move(msg));
}

ResultMap ProcessVoucherConfirm(const TallyCallResult& result, std::string_view voucherNumber,
                                std::string_view voucherType, std::string_view uuid) {
  VoucherConfirmReader confirm(voucherNumber, voucherType, uuid);
  ReplyReader reply(&confirm);
  ReadWholeReply(result, reply);
  return confirm.Verdict(reply);
}

}  // namespace lr
