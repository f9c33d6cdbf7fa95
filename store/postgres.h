// store/postgres.h: the candle store's PostgreSQL engine over libpq: connecting with the
// password kept out of every message, and the schema.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/core.h"
#include "store/store.h"

namespace vantrel {

class StoreBackend;  // store/backend.h

// The schema this program writes; a store with a newer one is refused.
inline constexpr int64_t postgresSchemaVersion = 3;

// True when -store names a PostgreSQL server by libpq's URI syntax, postgresql:// or postgres://.
bool isPostgresURI(std::string_view store);
// A URI, or libpq's keyword form ("host=db dbname=candles"): either goes to libpq as it is.
bool isPostgresStore(std::string_view store);

// uri with the password of the user part and every query value replaced by "***" (every value
// of the keyword form). Masks at least what libpq would take as a password, even for a
// malformed URI.
std::string maskedPostgresURI(std::string_view uri);

// The candle store's engine on the PostgreSQL server uri names (create: and its tables, when
// missing). One connection: not thread-safe. Every error names the store by its masked URI, is
// one line and holds no password; after a lost connection every call fails.
Result<std::unique_ptr<StoreBackend>> openPostgresStore(const std::string& uri, bool create,
                                                        const UpgradeWait& wait = {});

// The transaction-level advisory lock under which a connection checks, makes or upgrades the
// schema.
inline constexpr int64_t postgresSchemaLockKey = 0x76616e7472656c;  // "vantrel"

}  // namespace vantrel
