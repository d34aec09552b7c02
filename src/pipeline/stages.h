// The voucher sync's decisions. The readers of its Tally replies each take a
// reply read as it arrived and give a verdict; none calls Tally, writes a
// trace line or throws. The duplicate check (ProcessHybridDup) makes its own
// calls with them. Voucher numbers and REMOTEIDs are compared exactly after
// trimming, voucher types ignoring case (Unicode simple case folding).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway.h"
#include "pipeline/options.h"
#include "pipeline/step.h"

namespace lr {

// Each reader below takes a reply read as it arrived, whose vouchers it took
// one at a time (it is the ReplyReader's VoucherSink), and gives its verdict
// once the ReplyReader is finished. A reader keeps only what its verdict
// needs.

// Takes no voucher: for the readers that look at none.
class NoVouchers : public VoucherSink {
 public:
  void Voucher(VoucherGroup, TallyVoucher&&) override {}
};

// Stage 0: whether Tally lists the requested voucher type. "status" 0 always;
// the check passes when "error" is empty.
ResultMap ProcessVoucherTypeCheck(ReplyReader& reply, std::string_view voucherType);

// The vouchers a DuplicateCheck reply lists for the number and type, and the
// reply's error text (call failure, plain reply, decoding or line error; the
// hits are empty then).
struct FilterHits {
  std::vector<TallyVoucher> Hits;
  std::string Error;
};

// Keeps the reply's vouchers whose number equals voucherNumber and whose type
// equals voucherType ignoring case (an empty request value matches all).
// When that keeps none, the vouchers of the reply's COLLECTION count as hits
// as Tally listed them.
class FilterHitsReader : public VoucherSink {
 public:
  FilterHitsReader(std::string_view voucherNumber, std::string_view voucherType);
  void Voucher(VoucherGroup group, TallyVoucher&& v) override;
  FilterHits Take(ReplyReader& reply);

 private:
  std::string number_;
  std::string type_;
  std::array<std::vector<TallyVoucher>, kVoucherGroupCount> hits_;
  bool anyHit_ = false;
  std::vector<TallyVoucher> collection_;  // DATA's COLLECTION, while nothing is a hit
};

// Reads a day's Voucher Register: the first voucher with the number and type
// under a REMOTEID other than uuid conflicts. "status" 0 always; passes when
// "error" is empty.
class VoucherDupReader : public VoucherSink {
 public:
  VoucherDupReader(std::string_view voucherNumber, std::string_view voucherType,
                   std::string_view uuid);
  void Voucher(VoucherGroup group, TallyVoucher&& v) override;
  ResultMap Verdict(ReplyReader& reply);

 private:
  std::string number_;
  std::string type_;
  std::string id_;
  std::array<std::optional<std::string>, kVoucherGroupCount>
      conflict_;  // each group's first, as its message
};

// Stages 1 to 4, the duplicate check: passes (empty "error") when Tally holds
// no other voucher with this number and type. A single hit is resolved in
// the Voucher Register of its day (fallbackDate when the hit has none): a
// voucher there under the caller's uuid is the caller's own, and an edit
// passes. Its calls go through call; it writes its steps' trace lines while
// options.Trace is on.
ResultMap ProcessHybridDup(std::string_view companyName, std::string_view voucherNumber,
                           std::string_view voucherType, std::string_view uuid,
                           std::string_view fallbackDate, const TallyStreamCaller& call,
                           const PipelineOptions& options = {});

// Stage 6: "status" 1 when the Voucher Register lists a voucher with the
// number, type and uuid as its REMOTEID; else "status" 0 and the reason.
class VoucherConfirmReader : public VoucherSink {
 public:
  VoucherConfirmReader(std::string_view voucherNumber, std::string_view voucherType,
                       std::string_view uuid);
  void Voucher(VoucherGroup group, TallyVoucher&& v) override;
  ResultMap Verdict(ReplyReader& reply);

 private:
  std::string number_;
  std::string type_;
  std::string id_;
  bool found_ = false;
  std::array<std::string, kVoucherGroupCount>
      firstType_;  // each group's first non-blank type that matched
};

}  // namespace lr
