// The readers of the voucher sync's Tally replies. Each takes the outcome of
// one Tally call and gives a verdict; none calls Tally, writes a trace line or
// throws. Voucher numbers and REMOTEIDs are compared exactly after trimming,
// voucher types ignoring case (Unicode simple case folding).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/envelope.h"
#include "gateway/envelope_decoder.h"
#include "gateway/reply_reader.h"
#include "gateway/result.h"
#include "gateway/transport.h"

namespace lr {

// Each reader below comes in two forms: one for a reply held whole
// (TallyCallResult), and one for a reply read as it arrived, whose vouchers
// the reader took one at a time (it is the ReplyReader's VoucherSink) and
// whose verdict it gives once the ReplyReader is finished. Both give the same
// verdict for the same reply. A reader keeps only what its verdict needs.

// Takes no voucher: for the readers that look at none.
class NoVouchers : public VoucherSink {
 public:
  void Voucher(VoucherGroup, TallyVoucher&&) override {}
};

// Stage 0: whether Tally lists the requested voucher type. "status" 0 always;
// the check passes when "error" is empty.
ResultMap ProcessVoucherTypeCheck(const TallyCallResult& result, std::string_view voucherType);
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
FilterHits FilteredCollectionHits(const TallyCallResult& result, std::string_view voucherNumber,
                                  std::string_view voucherType);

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
ResultMap ProcessVoucherDup(const TallyCallResult& result, std::string_view voucherNumber,
                            std::string_view voucherType, std::string_view uuid);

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

// Stage 6: "status" 1 when the Voucher Register lists a voucher with the
// number, type and uuid as its REMOTEID; else "status" 0 and the reason.
ResultMap ProcessVoucherConfirm(const TallyCallResult& result, std::string_view voucherNumber,
                                std::string_view voucherType, std::string_view uuid);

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
