// The voucher sync: the fixed sequence of stages that carries one voucher
// into Tally and confirms it there.
#pragma once

#include "config/request.h"
#include "config/result.h"

namespace lr {

// Runs the whole sync for a validated request; "status" 1 only when the
// confirmation finds the voucher. Never throws.
ResultMap SyncVoucher(const VoucherSyncRequest& req);

}  // namespace lr
