/*
 * Carries one voucher into Tally in a fixed order: check the type, rule out duplicates, push, then
 * confirm. Each stage before the confirmation reports failure through a non-empty error, which
 * ends the sync with status 0, so nothing is pushed until both checks pass. Only the
 * confirmation's verdict is returned as it stands, and only it can carry status 1.
 */
#include "config/pipeline/sync.h"

#include <string>

#include "base/unicode.h"
#include "config/gateway/verdict.h"
#include "config/pipeline/stages.h"
#include "config/pipeline/texts.h"
#include "config/pipeline/trace.h"

namespace lr {

namespace texts = pipeline_texts;

ResultMap SyncVoucher(const VoucherSyncRequest& req) { return SyncVoucher(req, TallyNetworkCall); }

ResultMap SyncVoucher(const VoucherSyncRequest& req, const TallyCaller& call) {
  const std::string voucherNumber = Trim(req.VoucherNumber);
  const std::string uuid = Trim(req.UUID);
  const std::string date = Trim(req.Date);
  const std::string voucherType = Trim(req.VoucherType);
  const std::string companyName = Trim(req.CompanyName);
  const std::string pushXML = Trim(req.PushXML);

  // Stage 0: the voucher type must exist.
  {
    const TallyCallResult typeCall = call(buildVoucherTypeCheckXML(voucherType));
    // The error text decides, not the status, which is 0 for this check even when it passes.
    std::string err = ResultError(ProcessVoucherTypeCheck(typeCall, voucherType));
    if (!err.empty()) {
      printRemoteIDs(texts::kStepVoucherType, typeCall.Body,
                     std::string(texts::kVoucherTypeCheckFailed) + err);
      return simpleOutput(0, std::move(err));
    }
    printRemoteIDs(texts::kStepVoucherType, typeCall.Body, texts::kVoucherTypeFound);
  }

  // Stages 1 to 4: no other voucher may hold the number.
  if (std::string err =
          ResultError(ProcessHybridDup(companyName, voucherNumber, voucherType, uuid, date, call));
      !err.empty()) {
    // No trace line is written here, because ProcessHybridDup traces its own steps.
    return simpleOutput(0, std::move(err));
  }

  // Stage 5: the push. An import made here is never undone.
  {
    const TallyCallResult pushCall = call(pushXML);
    std::string err = ResultError(gateImportResult(pushCall));
    if (!err.empty()) {
      printRemoteIDs(texts::kStepPushResult, pushCall.Body, std::string(texts::kPushFailed) + err);
      // A refused push ends the sync before the register is read.
      return simpleOutput(0, std::move(err));
    }
    printRemoteIDs(texts::kStepPushResult, pushCall.Body, texts::kPushOK);
  }

  // Stage 6: the voucher must now be in that day's register under the uuid.
  const TallyCallResult confirmCall = call(buildVoucherRegisterXML(companyName, date, date));
  ResultMap confirmed = ProcessVoucherConfirm(confirmCall, voucherNumber, voucherType, uuid);
  const std::string message = ResultError(confirmed);
  std::string outcome;
  // The verdict's own error is preferred to the bare call error; this text is for the trace only.
  if (!TrimView(message).empty()) {
    outcome = std::string(texts::kConfirmFailed) + message;
  } else if (confirmCall.Err) {
    outcome = std::string(texts::kConfirmCallFailed) + *confirmCall.Err;
  } else {
    outcome = texts::kConfirmOK;
  }
  printRemoteIDs(texts::kStepConfirmRegister, confirmCall.Body, outcome);
  return confirmed;
}

}  // namespace lr
