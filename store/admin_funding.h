// store/admin_funding.h: the store's tools on funding, inside the transactions of check, prune
// and copy (store/admin.cpp).
#pragma once

#include "core/core.h"
#include "store/admin.h"
#include "store/backend.h"

namespace vantrel {

// Inside a read: every instrument's funding against the store's promise, into report.
Result<void> checkFunding(StoreBackend& db, CheckReport& report);
// Inside a write: funding cut as spec cuts candles; a prune narrowed by a bar leaves it.
Result<void> pruneFunding(StoreBackend& db, const PruneSpec& spec, PruneReport& report);
// Inside from's read and to's write: every instrument's funding.
Result<void> copyFunding(StoreBackend& from, StoreBackend& to, CopyReport& report);

}  // namespace vantrel
