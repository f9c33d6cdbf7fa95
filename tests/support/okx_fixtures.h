// tests/support/okx_fixtures.h: the exchange's real answers kept in tests/data/okx.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// The bytes of tests/data/okx/<name>; the test fails (and "" is returned) when it cannot be read.
std::string readOKXFixture(std::string_view name);

}  // namespace vantrel
