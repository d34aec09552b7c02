// The masters import: the caller's masters XML posted to Tally before the
// voucher sync, and Tally's verdict on it.
#pragma once

#include <string_view>

#include "gateway/gateway.h"
#include "pipeline/options.h"
#include "pipeline/step.h"

namespace lr {

// Posts the masters XML (trimmed) and gates Tally's verdict
// (GateImportResult). An empty text is refused without a call. Without a
// caller, the call goes to Tally (TallyStreamCall under options.Limits).
ResultMap ImportMasters(std::string_view xml, const PipelineOptions& options = {});
// The same, with the call to Tally made through call (so that a caller can
// count or fake it).
ResultMap ImportMasters(std::string_view xml, const TallyStreamCaller& call,
                        const PipelineOptions& options = {});

}  // namespace lr
