#include "pipeline/sync.h"

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/unicode.h"
#include "gateway/gateway.h"
#include "pipeline/stages.h"
#include "pipeline/step.h"
#include "pipeline/texts.h"

namespace lr {

namespace texts = pipeline_texts;

ResultMap SyncVoucher(const VoucherSyncRequest& req, const PipelineOptions& options) {
  return SyncVoucher(req, NetworkCaller(options), options);
}

ResultMap SyncVoucher(const VoucherSyncRequest& req, const TallyStreamCaller& call,
                      const PipelineOptions& options) {
  // Trimmed where they stand: the request outlives the sync, and every
  // stage takes views, so none of them is copied.
  const std::string_view voucherNumber = TrimView(req.VoucherNumber);
  const std::string_view uuid = TrimView(req.UUID);
  const std::string_view date = TrimView(req.Date);
  const std::string_view voucherType = TrimView(req.VoucherType);
  const std::string_view companyName = TrimView(req.CompanyName);
  // The document is pushed from the request as it stands: no copy of it.
  const std::string_view pushXML = TrimView(req.PushXML);
  const StepContext context{call, options};
  using CallError = std::optional<std::string>;
  // The type check and the push look at no voucher: none is kept.
  NoVouchers none;

  // Stage 0: the voucher type must exist.
  if (std::string err = RunStep(
          context, texts::kStepVoucherType, BuildVoucherTypeCheckXML(voucherType), &none,
          [&](ReplyReader& reply) { return ProcessVoucherTypeCheck(reply, voucherType).Error; },
          [](const std::string& e, const CallError&) {
            return e.empty() ? std::string(texts::kVoucherTypeFound)
                             : Format(texts::kVoucherTypeCheckFailed, {e});
          });
      !err.empty()) {
    return simpleOutput(0, std::move(err));
  }

  // Stages 1 to 4: no other voucher may hold the number.
  if (std::string err =
          ProcessHybridDup(companyName, voucherNumber, voucherType, uuid, date, call, options)
              .Error;
      !err.empty()) {
    return simpleOutput(0, std::move(err));
  }

  // Stage 5: the push. An import made here is never undone.
  if (std::string err = RunStep(
          context, texts::kStepPushResult, pushXML, &none,
          [](ReplyReader& reply) { return GateImportResult(reply).Error; },
          [](const std::string& e, const CallError&) {
            return e.empty() ? std::string(texts::kPushOK) : Format(texts::kPushFailed, {e});
          });
      !err.empty()) {
    return simpleOutput(0, std::move(err));
  }

  // Stage 6: the voucher must now be in that day's register under the uuid.
  VoucherConfirmReader confirm(voucherNumber, voucherType, uuid);
  return RunStep(
      context, texts::kStepConfirmRegister, BuildVoucherRegisterXML(companyName, date, date),
      &confirm, [&confirm](ReplyReader& reply) { return confirm.Verdict(reply); },
      [](const ResultMap& confirmed, const CallError& callErr) -> std::string {
        if (!TrimView(confirmed.Error).empty()) {
          return Format(texts::kConfirmFailed, {confirmed.Error});
        }
        if (callErr) return Format(texts::kConfirmCallFailed, {*callErr});
        return std::string(texts::kConfirmOK);
      });
}

}  // namespace lr
