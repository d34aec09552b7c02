/*
 * Checks a Tally reply for vouchers that share a number and type, in two ways: one gathers the
 * matches as a list, the other words the first conflict as an error. Both free functions run the
 * same sequence: bind a reader to a ReplyReader, read the whole reply through it, then ask for the
 * outcome. Vouchers are judged as they arrive and kept by group, so the outcome follows group
 * order, not arrival order.
 */
#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "gateway/envelope.h"
#include "gateway/verdict.h"
#include "pipeline/stages.h"
#include "pipeline/texts.h"

namespace lr {
namespace {

namespace texts = pipeline_texts;

// Tally writes DATE as eight digits, YYYYMMDD; shown as YYYY-MM-DD. Any other
// form is shown as it is, an empty one as "Unknown".
std::string ShownDate(const std::string& date) {
  if (date.empty()) return std::string(texts::kUnknown);
  if (date.size() != 8) return date;
  // "20240315" becomes "2024-03-15"; the digits themselves are not checked.
  return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
}

}  // namespace

FilterHitsReader::FilterHitsReader(std::string_view voucherNumber, std::string_view voucherType)
    : number_(Trim(voucherNumber)), type_(Trim(voucherType)) {}

void FilterHitsReader::Voucher(VoucherGroup group, TallyVoucher&& v) {
  // An empty filter matches every voucher. The number must match exactly, while the type ignores
  // case.
  const bool hit = (number_.empty() || number_ == TrimView(v.VoucherNumber)) &&
                   (type_.empty() || EqualFold(type_, TrimView(v.VoucherType)));
  if (hit) {
    anyHit_ = true;
    // The first hit makes the fallback list pointless, so its memory is released at once, and
    // anyHit_ stops it from growing again.
    collection_.clear();
    collection_.shrink_to_fit();
    hits_[GroupIndex(group)].push_back(std::move(v));
  } else if (group == VoucherGroup::kDataCollection && !anyHit_) {
    collection_.push_back(std::move(v));
  }
}

FilterHits FilterHitsReader::Take(ReplyReader& reply) {
  FilterHits out;
  out.Error = TallyResponseError(reply);
  // A reply with an error yields no hits, even if some were gathered before it.
  if (!out.Error.empty()) return out;
  for (auto& group : hits_) {
    // Vouchers are moved out, so a second call would not return them again.
    for (auto& v : group) out.Hits.push_back(std::move(v));
  }
  // The local filter only narrows Tally's answer: when it keeps nothing, the
  // collection Tally listed stands as it is.
  if (out.Hits.empty()) out.Hits = std::move(collection_);
  return out;
}

FilterHits FilteredCollectionHits(const TallyCallResult& result, std::string_view voucherNumber,
                                  std::string_view voucherType) {
  FilterHitsReader filter(voucherNumber, voucherType);
  ReplyReader reply(&filter);
  ReadWholeReply(result, reply);
  return filter.Take(reply);
}

VoucherDupReader::VoucherDupReader(std::string_view voucherNumber, std::string_view voucherType,
                                   std::string_view uuid)
    : number_(Trim(voucherNumber)), type_(Trim(voucherType)), id_(Trim(uuid)) {}

void VoucherDupReader::Voucher(VoucherGroup group, TallyVoucher&& v) {
  auto& conflict = conflict_[GroupIndex(group)];
  if (conflict) return;  // only each group's first counts
  const std::string_view vNumber = TrimView(v.VoucherNumber);
  const std::string_view vType = TrimView(v.VoucherType);
  const std::string_view vID = TrimView(v.RemoteID);
  // Without a RemoteID the voucher cannot be told apart from the caller's own, so it is not
  // reported.
  if (vID.empty()) return;
  if (!number_.empty() && number_ != vNumber) return;
  if (!type_.empty() && !EqualFold(type_, vType)) return;
  // With an empty uuid this exemption never applies, and a matching voucher that has a RemoteID is
  // a conflict.
  if (!id_.empty() && id_ == vID) return;  // the caller's own voucher: an edit
  conflict = Format(texts::kDuplicateVoucher,
                    {vNumber.empty() ? std::string_view(number_) : vNumber,
                     vType.empty() ? texts::kUnknown : vType, ShownDate(Trim(v.Date))});
}

ResultMap VoucherDupReader::Verdict(ReplyReader& reply) {
  if (std::string err = TallyResponseError(reply); !err.empty()) {
    return simpleOutput(0, std::move(err));
  }
  // The first in the register's order.
  for (auto& conflict : conflict_) {
    if (conflict) return simpleOutput(0, std::move(*conflict));
  }
  // The status is 0 here as well as for a conflict; only the empty error text says that no
  // duplicate was found.
  return simpleOutput(0, "");
}

ResultMap ProcessVoucherDup(const TallyCallResult& result, std::string_view voucherNumber,
                            std::string_view voucherType, std::string_view uuid) {
  VoucherDupReader dup(voucherNumber, voucherType, uuid);
  ReplyReader reply(&dup);
  ReadWholeReply(result, reply);
  return dup.Verdict(reply);
}

}  // namespace lr
