// core/version.h: which build this is: the project's version and the commit it was built from,
// fixed when the program is built.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// "1.0".
std::string_view buildVersion();
// The commit's 40 hexadecimal digits, with "-dirty" when the tree had changes; "unknown"
// outside a git checkout.
std::string_view buildCommit();
// "<program> <version> (commit <commit>)", without a line feed.
std::string versionLine(std::string_view program);

}  // namespace vantrel
