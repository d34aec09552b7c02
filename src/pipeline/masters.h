// The masters import: the caller's masters XML posted to Tally before the
// voucher sync, and Tally's verdict on it.
#pragma once

#include <string_view>

#include "gateway/result.h"
#include "pipeline/sync.h"

namespace lr {

// Posts the masters XML (trimmed) and gates Tally's verdict
// (GateImportResult). An empty text is refused without a call.
ResultMap ImportMasters(std::string_view xml);
// The same, with the call to Tally made through call (so that a caller can
// count or fake it).
ResultMap ImportMasters(std::string_view xml, const TallyStreamCaller& call);

}  // namespace lr
