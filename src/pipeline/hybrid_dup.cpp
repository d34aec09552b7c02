/*
 * Decides whether a voucher's number and type are already taken, using one or two Tally calls. The
 * first call fetches the filtered vouchers: no hit passes and several refuse. A single hit leads
 * to a second call for that day's register, where the uuid separates the caller's own voucher from
 * another one. A refusal has its reason in Error, and a pass leaves Error empty. The two shorter
 * overloads only adapt the caller and forward.
 */
#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "gateway/requests.h"
#include "gateway/transport.h"
#include "pipeline/stages.h"
#include "pipeline/sync.h"
#include "pipeline/texts.h"
#include "pipeline/trace.h"

namespace lr {

namespace texts = pipeline_texts;

ResultMap ProcessHybridDup(std::string_view companyName, std::string_view voucherNumber,
                           std::string_view voucherType, std::string_view uuid,
                           std::string_view fallbackDate) {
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
  PrintRemoteIDList(texts::kStepRequestUUID, IDList{id}, texts::kClientUUID);

  // Tally's filtered collection of vouchers with this number and type.
  FilterHitsReader filter(voucherNumber, voucherType);
  // The reader is given filter's address, so filter is declared first and destroyed last.
  ReplyReader filterReply(&filter);
  RemoteIDStream filterTrace;
  const std::optional<std::string> filterErr =
      ReadCall(call, BuildDuplicateCheckXML(companyName, voucherNumber, voucherType), filterReply,
               filterTrace);
  if (filterErr) {
    // With the failed flag set, Print lists no IDs and writes [] beside the error.
    filterTrace.Print(texts::kStepFilterCollection, true,
                      Format(texts::kFilterCallFailed, {*filterErr}));
    return simpleOutput(0, *filterErr);
  }
  // Reports only that the reply arrived; an error inside it appears under the next step, once Take
  // has run.
  filterTrace.Print(texts::kStepFilterCollection, false, texts::kFilterReceived);

  FilterHits filtered = filter.Take(filterReply);
  // Blank and repeated REMOTEIDs are dropped here, so two hits sharing one ID print one ID while
  // the count below still says 2.
  const IDList hitIDs = RemoteIDsFromVouchers(filtered.Hits);
  if (!filtered.Error.empty()) {
    PrintRemoteIDList(texts::kStepFilterHits, hitIDs,
                      Format(texts::kFilterParseError, {filtered.Error}));
    return simpleOutput(0, std::move(filtered.Error));
  }

  if (filtered.Hits.size() > 1) {
    std::string msg = Format(texts::kDuplicateHits, {std::to_string(filtered.Hits.size())});
    PrintRemoteIDList(texts::kStepFilterHits, hitIDs, msg);
    return simpleOutput(0, std::move(msg));
  }

  if (filtered.Hits.empty()) {
    PrintRemoteIDList(texts::kStepFilterHits, hitIDs, texts::kNoHit);
    // nullopt prints null, marking a lookup that was not made; an empty list would print [].
    PrintRemoteIDList(texts::kStepDayRegister, std::nullopt, texts::kDayRegisterSkipped);
    return simpleOutput(0, "");
  }

  // Exactly one hit: is it the caller's own voucher? Its day's register says,
  // by REMOTEID.
  PrintRemoteIDList(texts::kStepFilterHits, hitIDs, texts::kExactlyOneHit);
  std::string hitDate = Trim(filtered.Hits.front().Date);
  // The hit's own date wins: the register must be read for the day the existing voucher stands on,
  // which an edit may be changing.
  if (hitDate.empty()) hitDate = Trim(fallbackDate);
  if (hitDate.empty()) {
    PrintRemoteIDList(texts::kStepDayRegister, std::nullopt, texts::kDuplicateDateUnknown);
    return simpleOutput(0, std::string(texts::kDuplicateDateUnknown));
  }

  VoucherDupReader dup(voucherNumber, voucherType, id);
  ReplyReader dayReply(&dup);
  RemoteIDStream dayTrace;
  // The same date as start and end limits the register to one day.
  const std::optional<std::string> dayErr =
      ReadCall(call, BuildVoucherRegisterXML(companyName, hitDate, hitDate), dayReply, dayTrace);
  ResultMap verdict = dup.Verdict(dayReply);
  const std::string err = verdict.Error;
  std::string outcome;
  // The verdict's text takes precedence over the call error in the trace; neither choice alters
  // the returned verdict.
  if (!TrimView(err).empty()) {
    outcome = Format(texts::kDayRegisterError, {err});
  } else if (dayErr) {
    outcome = Format(texts::kDayRegisterCallFailed, {*dayErr});
  } else {
    outcome = texts::kDayRegisterOK;
  }
  dayTrace.Print(texts::kStepDayRegister, dayErr.has_value(), outcome);
  return verdict;
}

}  // namespace lr
