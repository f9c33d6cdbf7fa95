// The manifest's name for a store: a server's secrets and every query value masked, a file's
// path as given.
#include <gtest/gtest.h>

#include <string>

#include "main/manifest.h"

namespace vantrel {
namespace {

TEST(StoreShown, MasksPasswordsAndQueryValues) {
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"candles.db", "candles.db"},
      {"/data/a?b=c.db", "/data/a?b=c.db"},
      {"postgresql://u@db.example/candles", "postgresql://u@db.example/candles"},
      {"postgresql://u:s3cret@db.example:5432/candles",
       "postgresql://u:***@db.example:5432/candles"},
      {"postgres://u:pw@h/db?sslmode=require&password=pw2&application_name=w7",
       "postgres://u:***@h/db?sslmode=***&password=***&application_name=***"},
      {"postgresql://h/db?sslmode&x=", "postgresql://h/db?sslmode&x=***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    const std::string shown = storeShown(c.In);
    EXPECT_EQ(shown, c.Want);
    EXPECT_EQ(shown.find("pw"), std::string::npos);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel
