#include "config/pipeline/sync.h"

namespace lr {

// Placeholder until the voucher sync lands.
ResultMap SyncVoucher(const VoucherSyncRequest&) { return simpleOutput(0, "not connected yet"); }

}  // namespace lr
