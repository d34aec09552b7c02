/*
 * Decides whether a voucher number is free for the caller, using at most two Tally calls. The
 * first asks for the vouchers with this number and type: none passes, several fail. A single hit
 * may be the caller's own voucher, so a second call reads the register of that hit's day and
 * compares REMOTEIDs with the uuid. The shorter overloads only adapt the caller and end in the
 * streaming one, which writes a trace line for each step.
 */
#include <string>

#include "base/unicode.h"
#include "config/gateway/transport.h"
#include "config/pipeline/stages.h"
#include "config/pipeline/sync.h"
#include "config/pipeline/texts.h"
#include "config/pipeline/trace.h"

namespace lr {

namespace texts = pipeline_texts;

ResultMap ProcessHybridDup(std::string_view companyName, std::string_view voucherNumber,
                           std::string_view voucherType, std::string_view uuid,
                           std::string_view fallbackDate) {
  // The explicit TallyStreamCaller selects the streaming overload below.
  return ProcessHybridDup(companyName, voucherNumber, voucherType, uuid, fallbackDate,
                          TallyStreamCaller(TallyStreamCall));
}

ResultMap ProcessHybridDup(std::string_view companyName, std::string_view voucherNumber,
                           std::string_view voucherType, std::string_view uuid,
                           std::string_view fallbackDate, const TallyCaller& call) {
  return ProcessHybridDup(companyName, voucherNumber, voucherType, uuid, fallbackDate,
                          Streamed(call));
}

ResultMap ProcessHybridDup(std::string_view companyName, std::string_view voucherNumber,
                           std::string_view voucherType, std::string_view uuid,
                           std::string_view fallbackDate, const TallyStreamCaller& call) {
  const std::string id = Trim(uuid);
  printRemoteIDList(texts::kStepRequestUUID, IDList{id}, texts::kClientUUID);

  // Tally's filtered collection of vouchers with this number and type.
  FilterHitsReader filter(voucherNumber, voucherType);
  ReplyReader filterReply(&filter);
  RemoteIDStream filterTrace;
  const std::optional<std::string> filterErr =
      ReadCall(call, buildDuplicateCheckXML(companyName, voucherNumber, voucherType), filterReply,
               filterTrace);
  if (filterErr) {
    filterTrace.Print(texts::kStepFilterCollection, true,
                      std::string(texts::kFilterCallFailed) + *filterErr);
    // Without an answer nothing is known about duplicates, so a failed call blocks the voucher
    // instead of passing it.
    return simpleOutput(0, *filterErr);
  }
  filterTrace.Print(texts::kStepFilterCollection, false, texts::kFilterReceived);

  FilterHits filtered = filter.Take(filterReply);
  // Listed before the error check because each outcome below traces these IDs.
  const IDList hitIDs = remoteIDsFromVouchers(filtered.Hits);
  if (!filtered.Error.empty()) {
    printRemoteIDList(texts::kStepFilterHits, hitIDs,
                      std::string(texts::kFilterParseError) + filtered.Error);
    return simpleOutput(0, std::move(filtered.Error));
  }

  // Several hits fail at once, without a look at whose they are: 3 hits give "Duplicate: 3
  // vouchers with same number", even if one carries the caller's uuid.
  if (filtered.Hits.size() > 1) {
    std::string msg(texts::kDuplicateHitsPrefix);
    msg.append(std::to_string(filtered.Hits.size())).append(texts::kDuplicateHitsSuffix);
    printRemoteIDList(texts::kStepFilterHits, hitIDs, msg);
    return simpleOutput(0, std::move(msg));
  }

  if (filtered.Hits.empty()) {
    printRemoteIDList(texts::kStepFilterHits, hitIDs, texts::kNoHit);
    printRemoteIDList(texts::kStepDayRegister, std::nullopt, texts::kDayRegisterSkipped);
    // An empty error is the pass signal; status stays 0 here too.
    return simpleOutput(0, "");
  }

  // Exactly one hit: is it the caller's own voucher? Its day's register says,
  // by REMOTEID.
  printRemoteIDList(texts::kStepFilterHits, hitIDs, texts::kExactlyOneHit);
  std::string hitDate = Trim(filtered.Hits.front().Date);
  // The hit's own date comes first, since an edit may move the voucher to another day; the
  // request's date serves only when the hit has none.
  if (hitDate.empty()) hitDate = Trim(fallbackDate);
  // With no date there is no register to read, so ownership stays open and the voucher is refused.
  if (hitDate.empty()) {
    printRemoteIDList(texts::kStepDayRegister, std::nullopt, texts::kDuplicateDateUnknown);
    return simpleOutput(0, std::string(texts::kDuplicateDateUnknown));
  }

  VoucherDupReader dup(voucherNumber, voucherType, id);
  ReplyReader dayReply(&dup);
  RemoteIDStream dayTrace;
  const std::optional<std::string> dayErr =
      ReadCall(call, buildVoucherRegisterXML(companyName, hitDate, hitDate), dayReply, dayTrace);
  // Taken even after a failed call; the outcome chosen below goes only into the trace and leaves
  // this verdict as it is.
  ResultMap verdict = dup.Verdict(dayReply);
  const std::string err = ResultError(verdict);
  std::string outcome;
  if (!TrimView(err).empty()) {
    outcome = std::string(texts::kDayRegisterPrefix) + err;
  } else if (dayErr) {
    outcome = std::string(texts::kDayRegisterCallFailed) + *dayErr;
  } else {
    outcome = texts::kDayRegisterOK;
  }
  dayTrace.Print(texts::kStepDayRegister, dayErr.has_value(), outcome);
  return verdict;
}

}  // namespace lr
