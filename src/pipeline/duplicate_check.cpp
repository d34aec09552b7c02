// The duplicate check: whether Tally already holds another voucher with the
// request's number and type. Tally's filtered collection names the
// candidates; a single one is resolved by its day's Voucher Register, where
// the caller's own voucher (an edit) carries the caller's uuid as REMOTEID.
#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "gateway/gateway.h"
#include "pipeline/stages.h"
#include "pipeline/step.h"
#include "pipeline/texts.h"
#include "pipeline/trace.h"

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

FilterHitsReader::FilterHitsReader(std::string_view voucherNumber, std::string_view voucherType)
    : number_(Trim(voucherNumber)), type_(Trim(voucherType)) {}

void FilterHitsReader::Voucher(VoucherGroup group, TallyVoucher&& v) {
  const bool hit = (number_.empty() || number_ == TrimView(v.VoucherNumber)) &&
                   (type_.empty() || EqualFold(type_, TrimView(v.VoucherType)));
  if (hit) {
    anyHit_ = true;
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
  if (!out.Error.empty()) return out;
  for (auto& group : hits_) {
    for (auto& v : group) out.Hits.push_back(std::move(v));
  }
  // The local filter only narrows Tally's answer: when it keeps nothing, the
  // collection Tally listed stands as it is.
  if (out.Hits.empty()) out.Hits = std::move(collection_);
  return out;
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
  if (vID.empty()) return;
  if (!number_.empty() && number_ != vNumber) return;
  if (!type_.empty() && !EqualFold(type_, vType)) return;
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
  return simpleOutput(0, "");
}

ResultMap ProcessHybridDup(std::string_view companyName, std::string_view voucherNumber,
                           std::string_view voucherType, std::string_view uuid,
                           std::string_view fallbackDate, const TallyStreamCaller& call,
                           const PipelineOptions& options) {
  const StepContext context{call, options};
  const bool trace = options.Trace;
  const std::string id = Trim(uuid);
  if (trace) PrintRemoteIDList(texts::kStepRequestUUID, IDList{id}, texts::kClientUUID);

  // Tally's filtered collection of vouchers with this number and type. The
  // step's line says only that the reply came; the hits' line follows.
  FilterHitsReader filter(voucherNumber, voucherType);
  SyncStep filterStep(context, texts::kStepFilterCollection, &filter);
  const std::optional<std::string>& filterErr =
      filterStep.Call(BuildDuplicateCheckXML(companyName, voucherNumber, voucherType));
  if (filterErr) {
    filterStep.Trace(Format(texts::kFilterCallFailed, {*filterErr}));
    return simpleOutput(0, *filterErr);
  }
  filterStep.Trace(texts::kFilterReceived);

  FilterHits filtered = filter.Take(filterStep.Reply());
  filterStep.ReportRecovered();
  const auto traceHits = [&](std::string_view outcome) {
    if (trace)
      PrintRemoteIDList(texts::kStepFilterHits, RemoteIDsFromVouchers(filtered.Hits), outcome);
  };
  const auto traceDaySkipped = [&](std::string_view outcome) {
    if (trace) PrintRemoteIDList(texts::kStepDayRegister, std::nullopt, outcome);
  };
  if (!filtered.Error.empty()) {
    traceHits(Format(texts::kFilterParseError, {filtered.Error}));
    return simpleOutput(0, std::move(filtered.Error));
  }

  if (filtered.Hits.size() > 1) {
    std::string msg = Format(texts::kDuplicateHits, {std::to_string(filtered.Hits.size())});
    traceHits(msg);
    return simpleOutput(0, std::move(msg));
  }

  if (filtered.Hits.empty()) {
    traceHits(texts::kNoHit);
    traceDaySkipped(texts::kDayRegisterSkipped);
    return simpleOutput(0, "");
  }

  // Exactly one hit: is it the caller's own voucher? Its day's register says,
  // by REMOTEID.
  traceHits(texts::kExactlyOneHit);
  std::string hitDate = Trim(filtered.Hits.front().Date);
  if (hitDate.empty()) hitDate = Trim(fallbackDate);
  if (hitDate.empty()) {
    traceDaySkipped(texts::kDuplicateDateUnknown);
    return simpleOutput(0, std::string(texts::kDuplicateDateUnknown));
  }

  VoucherDupReader dup(voucherNumber, voucherType, id);
  return RunStep(
      context, texts::kStepDayRegister, BuildVoucherRegisterXML(companyName, hitDate, hitDate),
      &dup, [&dup](ReplyReader& reply) { return dup.Verdict(reply); },
      [](const ResultMap& verdict, const std::optional<std::string>& callErr) -> std::string {
        if (!TrimView(verdict.Error).empty()) {
          return Format(texts::kDayRegisterError, {verdict.Error});
        }
        if (callErr) return Format(texts::kDayRegisterCallFailed, {*callErr});
        return std::string(texts::kDayRegisterOK);
      });
}

}  // namespace lr
