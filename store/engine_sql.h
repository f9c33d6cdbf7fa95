// store/engine_sql.h: statements both engines run alike, in the SQL they share.
#pragma once

namespace vantrel {

// One row a table: its name and how many of its rows name a series that is not there.
inline constexpr const char* orphanRowsSQL =
    "SELECT 'blocks', count(*) FROM blocks WHERE series NOT IN (SELECT id FROM series) "
    "UNION ALL SELECT 'forming', count(*) FROM forming WHERE series NOT IN (SELECT id FROM series) "
    "UNION ALL SELECT 'coverage', count(*) FROM coverage WHERE series NOT IN (SELECT id FROM "
    "series)";

}  // namespace vantrel
