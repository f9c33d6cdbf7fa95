// store/names.h: what a -store text names and how messages show it: the engine it means, the
// file of an SQLite store, and the text with every value that might be a secret masked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"

namespace vantrel {

// %XX decoded where well-formed; anything else kept as it is.
std::string percentDecoded(std::string_view s);

// A store's text as messages show it, and the secrets it holds (as written and decoded), which
// no message may repeat: the password of a URI's user part, and the values of password
// parameters and of parameters libpq does not know (a misspelt password).
struct MaskedName {
  std::string Text;
  std::vector<std::string> Secrets;
};
MaskedName maskName(std::string_view store);

// libpq's keyword form, "host=db port=5432 …": a keyword, then '='.
bool isPostgresKeywords(std::string_view store);

// The file an SQLite store's name opens: the name, or a file: URI's path decoded. A name that
// would keep nothing (":memory:", mode=memory, a temporary database) is an error; shown is the
// store's masked text for it.
Result<std::string> sqliteStoreFile(std::string_view name, const std::string& shown);

}  // namespace vantrel
