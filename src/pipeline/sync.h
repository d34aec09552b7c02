// The voucher sync: the fixed sequence of stages that carries one voucher
// into Tally and confirms it there.
//
//   0     voucher type      the voucher type request, ProcessVoucherTypeCheck
//   1..4  duplicates        ProcessHybridDup (one or two calls of its own)
//   5     push              the caller's push_xml, GateImportResult
//   6     confirmation      that day's Voucher Register, ProcessVoucherConfirm
//
// The first stage whose result map carries an error ends the sync with it.
// Each step writes one trace line while DebugSync is on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/reply_reader.h"
#include "gateway/result.h"
#include "gateway/transport.h"
#include "pipeline/request.h"
#include "pipeline/trace.h"

namespace lr {

// Makes one Tally call. Production code uses TallyNetworkCall; tests pass a
// scripted one.
using TallyCaller = std::function<TallyCallResult(std::string_view xmlContent)>;

// Makes one Tally call and hands the reply to sink as it arrives; returns
// the call's error. Production code uses TallyStreamCall.
using TallyStreamCaller =
    std::function<std::optional<std::string>(std::string_view xmlContent, ReplySink& sink)>;

// A caller that holds each reply whole, as a streaming one.
TallyStreamCaller Streamed(const TallyCaller& call);

// Runs the whole sync for a validated request; "status" 1 only when the
// confirmation finds the voucher. Never throws.
ResultMap SyncVoucher(const VoucherSyncRequest& req);
ResultMap SyncVoucher(const VoucherSyncRequest& req, const TallyCaller& call);
ResultMap SyncVoucher(const VoucherSyncRequest& req, const TallyStreamCaller& call);

// Stages 1 to 4: passes (empty "error") when Tally holds no other voucher with
// this number and type. A single hit is resolved in the Voucher Register of
// its day (fallbackDate when the hit has none): a voucher there under the
// caller's uuid is the caller's own, and an edit passes.
ResultMap ProcessHybridDup(std::string_view companyName, std::string_view voucherNumber,
                           std::string_view voucherType, std::string_view uuid,
                           std::string_view fallbackDate);
ResultMap ProcessHybridDup(std::string_view companyName, std::string_view voucherNumber,
                           std::string_view voucherType, std::string_view uuid,
                           std::string_view fallbackDate, const TallyCaller& call);
ResultMap ProcessHybridDup(std::string_view companyName, std::string_view voucherNumber,
                           std::string_view voucherType, std::string_view uuid,
                           std::string_view fallbackDate, const TallyStreamCaller& call);

// One call of the sync: the reply read by reply as it arrives, its REMOTEIDs
// collected by trace (while DebugSync is on). Returns the call's error.
std::optional<std::string> ReadCall(const TallyStreamCaller& call, std::string_view xml,
                                    ReplyReader& reply, RemoteIDStream& trace);

}  // namespace lr
