// The readers of the voucher sync's Tally replies. Each takes the outcome of
// one Tally call and gives a verdict; none calls Tally, writes a trace line or
// throws. Voucher numbers and REMOTEIDs are compared exactly after trimming,
// voucher types ignoring case (Unicode simple case folding).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/gateway/envelope.h"
#include "config/gateway/transport.h"
#include "config/result.h"

namespace lr {

// Stage 0: whether Tally lists the requested voucher type. "status" 0 always;
// the check passes when "error" is empty.
ResultMap ProcessVoucherTypeCheck(const TallyCallResult& result, std::string_view voucherType);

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
FilterHits filteredCollectionHits(const TallyCallResult& result, std::string_view voucherNumber,
                                  std::string_view voucherType);

// Reads a day's Voucher Register: the first voucher with the number and type
// under a REMOTEID other than uuid conflicts. "status" 0 always; passes when
// "error" is empty.
ResultMap ProcessVoucherDup(const TallyCallResult& result, std::string_view voucherNumber,
                            std::string_view voucherType, std::string_view uuid);

// Stage 6: "status" 1 when the Voucher Register lists a voucher with the
// number, type and uuid as its REMOTEID; else "status" 0 and the reason.
ResultMap ProcessVoucherConfirm(const TallyCallResult& result, std::string_view voucherNumber,
                                std::string_view voucherType, std::string_view uuid);

}  // namespace lr
