// Replies held whole, for tests and fuzz targets: the relay reads every reply
// as it arrives, and these feed one held in memory through the same readers,
// in pieces as if it arrived so. Each gives what the streamed reading gives,
// and writes on standard output what the console would (the report of a
// decoding fault the verdict met).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/envelope_decoder.h"
#include "gateway/gateway.h"
#include "pipeline/masters.h"
#include "pipeline/options.h"
#include "pipeline/stages.h"
#include "pipeline/sync.h"

namespace lr {

// ---- Gateway ----------------------------------------------------------------

// Feeds a reply held whole to a reader, in pieces as if it arrived so, and
// finishes it.
void ReadWholeReply(const TallyCallResult& result, ReplyReader& reader);

// The tolerant decoding of data into target, fed in pieces of stagingBytes
// (0: 64 KiB): the decoding error's text, or nullopt on success. A contained
// fault counts as success, target keeping what was filled before it, and is
// reported on standard output ("Recovered from XML unmarshaling error: ...").
std::optional<std::string> SafeUnmarshal(std::string_view data, Envelope& target,
                                         const ReplyLimits& limits = kDefaultReplyLimits,
                                         const DecodeOptions& options = {},
                                         size_t stagingBytes = 0);

// TallyResponseError of the reply.
std::string TallyResponseError(const TallyCallResult& result,
                               const ReplyLimits& limits = kDefaultReplyLimits,
                               const DecodeOptions& options = {});
// The same, keeping what it decoded: when it returns no error, envelope holds
// what the reading made of the body.
std::string TallyResponseError(const TallyCallResult& result, Envelope& envelope);

// GateImportResult of the reply.
ResultMap GateImportResult(const TallyCallResult& result);

// ---- Pipeline ---------------------------------------------------------------

// Makes one Tally call and returns the reply whole: a scripted Tally.
using TallyCaller = std::function<TallyCallResult(std::string_view xmlContent)>;

// A caller that holds each reply whole, as a streaming one.
TallyStreamCaller Streamed(const TallyCaller& call);

ResultMap SyncVoucher(const VoucherSyncRequest& req, const TallyCaller& call,
                      const PipelineOptions& options = {});
ResultMap ProcessHybridDup(std::string_view companyName, std::string_view voucherNumber,
                           std::string_view voucherType, std::string_view uuid,
                           std::string_view fallbackDate, const TallyCaller& call,
                           const PipelineOptions& options = {});

// The readers of stages.h over a reply held whole.
ResultMap ProcessVoucherTypeCheck(const TallyCallResult& result, std::string_view voucherType);
FilterHits FilteredCollectionHits(const TallyCallResult& result, std::string_view voucherNumber,
                                  std::string_view voucherType);
ResultMap ProcessVoucherDup(const TallyCallResult& result, std::string_view voucherNumber,
                            std::string_view voucherType, std::string_view uuid);
ResultMap ProcessVoucherConfirm(const TallyCallResult& result, std::string_view voucherNumber,
                                std::string_view voucherType, std::string_view uuid);

}  // namespace lr
