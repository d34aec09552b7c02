// The voucher sync: the fixed sequence of stages that carries one voucher
// into Tally and confirms it there.
//
//   0     voucher type      the voucher type request, ProcessVoucherTypeCheck
//   1..4  duplicates        ProcessHybridDup (one or two calls of its own)
//   5     push              the caller's push_xml, GateImportResult
//   6     confirmation      that day's Voucher Register, VoucherConfirmReader
//
// The first stage whose result map carries an error ends the sync with it.
// Each step (step.h) writes one trace line while options.Trace is on.
#pragma once

#include "gateway/gateway.h"
#include "pipeline/options.h"
#include "pipeline/request.h"
#include "pipeline/step.h"

namespace lr {

// Runs the whole sync for a validated request; "status" 1 only when the
// confirmation finds the voucher. Never throws. Without a caller, the calls
// go to Tally (TallyStreamCall under options.Limits).
ResultMap SyncVoucher(const VoucherSyncRequest& req, const PipelineOptions& options = {});
ResultMap SyncVoucher(const VoucherSyncRequest& req, const TallyStreamCaller& call,
                      const PipelineOptions& options = {});

}  // namespace lr
