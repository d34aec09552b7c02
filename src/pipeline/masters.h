// The masters import: the caller's masters XML posted to Tally before the
// voucher sync, and Tally's verdict on it.
#pragma once

#include <string_view>

#include "gateway/result.h"

namespace lr {

// Posts the masters XML (trimmed) and gates Tally's verdict
// (GateImportResult). An empty text is refused without a call.
ResultMap ImportMasters(std::string_view xml);

}  // namespace lr
