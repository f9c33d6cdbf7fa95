// store/sqlite_funding.h: the SQLite store's funding tables and the statements that read and
// replace them.
#pragma once

#include <sqlite3.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "store/funding.h"

namespace vantrel {

// The tables of schema version 3 beyond version 2's. The rate column has no type: a REAL column
// would keep -0 as 0.
inline constexpr const char* sqliteFundingTablesSQL = R"sql(
CREATE TABLE funding (
  inst_id TEXT NOT NULL,
  funding_time INTEGER NOT NULL,
  rate NOT NULL,
  PRIMARY KEY (inst_id, funding_time)
) WITHOUT ROWID;
CREATE TABLE funding_spans (
  inst_id TEXT NOT NULL,
  span_from INTEGER NOT NULL,
  span_to INTEGER NOT NULL,
  PRIMARY KEY (inst_id, span_from)
) WITHOUT ROWID;
)sql";

// shown names the store in errors.
Result<FundingKept> sqliteFunding(sqlite3* db, const std::string& shown, std::string_view inst);
Result<void> sqliteReplaceFunding(sqlite3* db, const std::string& shown, std::string_view inst,
                                  FundingSpan in, std::span<const FundingRate> rates,
                                  std::span<const FundingSpan> spans);
Result<std::vector<std::string>> sqliteFundingInstruments(sqlite3* db, const std::string& shown);

}  // namespace vantrel
