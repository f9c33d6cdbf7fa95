// tests/support/market.h: a small exchange market for whole-run tests: the shared market's
// swinging series, so that every strategy trades, answered the way the exchange answers candle
// requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The value of key in the query of a request target ("/path?a=1&b=2" or "a=1&b=2"), or "".
std::string queryValue(std::string_view target, std::string_view key);
// Milliseconds of an exchange bar code; 60000 for one it does not know.
int64_t barMillis(std::string_view bar);

// Bars bars per instrument and bar code, the newest opening at a fixed time. Recent and history
// requests are answered alike: newest first, at most limit rows, strictly before after.
struct Market {
  int64_t Bars = 700;

  // The rows a candle request gets, newest first.
  std::vector<std::vector<std::string>> rows(std::string_view target) const;
  static std::string body(const std::vector<std::vector<std::string>>& rows);
  // The listing for its path, candles for any other target.
  std::string answer(std::string_view target, std::string_view listingBody) const;
};

}  // namespace vantrel
