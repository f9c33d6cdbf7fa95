// Filters, candle mode and this worker's share of the listing.
#include <gtest/gtest.h>

#include <limits>

#include "main/setup.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;

TEST(FilterOrderedList, KeepsTheUsersOrderOrRefusesTheFirstBadItem) {
  struct Case {
    std::string Raw;
    Strings Want;
    std::string WantError;
    std::string WantItem;  // the unknown item the error carries, "" for none
  };
  const Case cases[] = {
      {"", defaultIntervals(), "", ""},
      {" \t\n", defaultIntervals(), "", ""},
      {"5m, 1m ,5m,,", {"5m", "1m"}, "", ""},
      {"2h,1m", {"2h", "1m"}, "", ""},
      {"\u00a05m\u3000", {"5m"}, "", ""},
      {"1H", {}, "unknown interval: 1H", "1H"},
      {"5m,4h,xyz", {}, "unknown interval: 4h", "4h"},
      {"5m,5m,4h", {}, "unknown interval: 4h", "4h"},
      {" , ", {}, "empty interval filter after parsing: ,", ""},
      {",,", {}, "empty interval filter after parsing: ,,", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Raw);
    Result<Strings> got = filterOrderedList(defaultIntervals(), c.Raw, "interval");
    if (c.WantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(got.value(), c.Want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, c.WantError);
      EXPECT_EQ(got.error().Item, c.WantItem);
    }
  }
}

// The third argument supplies the noun in the error text, so the same parser serves intervals and
// strategies.
TEST(FilterOrderedList, StrategiesUseTheirOwnWord) {
  Result<Strings> got =
      filterOrderedList(defaultStrategies(), "strategy2_baseline,strategy1_baseline", "strategy");
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value(), (Strings{"strategy2_baseline", "strategy1_baseline"}));
  Result<Strings> bad = filterOrderedList(defaultStrategies(), " , ", "strategy");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message, "empty strategy filter after parsing: ,");
}

// Blank input becomes "recent". An unrecognised word such as "daily" passes through unchanged, so
// callers can't take the result to be a known mode.
TEST(NormalizeCandleMode, TrimsLowersAndDefaults) {
  const std::pair<std::string, std::string> cases[] = {{" History ", "history"},
                                                       {"", "recent"},
                                                       {"  ", "recent"},
                                                       {"daily", "daily"},
                                                       {"RECENT", "recent"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeCandleMode(in), want) << in;
}

// The trailing numbers are positions in the raw listing, which the sharding cases depend on;
// inserting or reordering rows changes their expected results.
std::vector<Instrument> listing() {
  return {
      {"ETH-USDT-SWAP", "live", "USDT", "linear"},     // 0
      {"BTC-USD-SWAP", "live", "BTC", "inverse"},      // 1: settled in BTC
      {"BTC-USDT-SWAP", "live", "USDT", "linear"},     // 2
      {"XRP-USDT-SWAP", "suspend", "USDT", "linear"},  // 3: not live
      {"ADA-USDT-SWAP", "live", "USDT", ""},           // 4: contract type plays no part
      {"SOL-USDT", "live", "USDT", "linear"},          // 5: no swap suffix
      {"-USDT-SWAP", "live", "USDT", "linear"},        // 6
      {"DOGE-USDT-SWAP", "live", "USDT", "linear"},    // 7
  };
}

// Position is taken before ineligible rows are dropped. With two shards, shard 1 owns 1, 3, 5 and
// 7, of which only 7 (DOGE) is eligible; numbering the eligible rows instead would give it BTC and
// "-USDT-SWAP".
TEST(SelectSymbols, ShardsByPositionInTheWholeListingThenSortsAndCaps) {
  // The most negative count has no positive counterpart in int64_t, so negating it would overflow.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t Shard, Shards, Max;
    Strings Want;
  };
  // A shard count of zero or less selects everything, whatever the shard index. With a positive
  // count, an index outside 0 to count - 1 matches nothing. The cap applies after sorting, and
  // zero or a negative cap means no limit.
  const Case cases[] = {
      {0,
       1,
       0,
       {"-USDT-SWAP", "ADA-USDT-SWAP", "BTC-USDT-SWAP", "DOGE-USDT-SWAP", "ETH-USDT-SWAP"}},
      {7,
       0,
       0,
       {"-USDT-SWAP", "ADA-USDT-SWAP", "BTC-USDT-SWAP", "DOGE-USDT-SWAP", "ETH-USDT-SWAP"}},
      {5,
       -3,
       0,
       {"-USDT-SWAP", "ADA-USDT-SWAP", "BTC-USDT-SWAP", "DOGE-USDT-SWAP", "ETH-USDT-SWAP"}},
      {0,
       kMin,
       0,
       {"-USDT-SWAP", "ADA-USDT-SWAP", "BTC-USDT-SWAP", "DOGE-USDT-SWAP", "ETH-USDT-SWAP"}},
      {0, 2, 0, {"-USDT-SWAP", "ADA-USDT-SWAP", "BTC-USDT-SWAP", "ETH-USDT-SWAP"}},
      {1, 2, 0, {"DOGE-USDT-SWAP"}},
      {3, 3, 0, {}},
      {-1, 2, 0, {}},
      {0, 1, 2, {"-USDT-SWAP", "ADA-USDT-SWAP"}},
      {0,
       1,
       50,
       {"-USDT-SWAP", "ADA-USDT-SWAP", "BTC-USDT-SWAP", "DOGE-USDT-SWAP", "ETH-USDT-SWAP"}},
      {0,
       1,
       -1,
       {"-USDT-SWAP", "ADA-USDT-SWAP", "BTC-USDT-SWAP", "DOGE-USDT-SWAP", "ETH-USDT-SWAP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Shard << "/" << c.Shards << " max " << c.Max);
    EXPECT_EQ(selectSymbols(listing(), c.Shard, c.Shards, c.Max), c.Want);
  }
}

TEST(SelectSymbols, SortsByBytes) {
  // Bytes compare as unsigned: B is 0x42, b is 0x62 and the accented letter starts with 0xc3, so
  // it comes last. Signed comparison would put it first.
  const std::vector<Instrument> l = {{"b-USDT-SWAP", "live", "USDT", ""},
                                     {"B-USDT-SWAP", "live", "USDT", ""},
                                     {"\xc3\x89-USDT-SWAP", "live", "USDT", ""}};
  EXPECT_EQ(selectSymbols(l, 0, 1, 0),
            (Strings{"B-USDT-SWAP", "b-USDT-SWAP", "\xc3\x89-USDT-SWAP"}));
}

}  // namespace
}  // namespace vantrel
