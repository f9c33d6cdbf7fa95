// store/postgres_schema.h: the PostgreSQL store's tables: checked, made, or upgraded from an
// older version, under the schema lock, in the transaction that opens the store.
#pragma once

#include <cstdint>
#include <string>

#include "core/core.h"
#include "store/backend.h"
#include "store/postgres_session.h"

namespace vantrel::pg {

// Inside the schema transaction: refuses another program's tables or a newer schema, makes
// the schema when create is set, and returns the key of this store's writer lock.
Result<int64_t> checkSchema(Session& t, bool create, const std::string& masked,
                            const UpgradeWait& wait);

}  // namespace vantrel::pg
