// exchange/description.h: the exchange as data: its name in records, its origin, the swaps a
// run trades, and one entry per endpoint (path, page limit, rate limit), read by the client,
// the limiter, the simulator and the tools. A new endpoint is one entry here. Header only, so
// that the simulator reads it without linking the client.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel {

// The exchange's endpoints; each is also a rate-limit class with its own allowance.
enum class Endpoint : uint8_t { Listing, RecentCandles, HistoryCandles, FundingHistory };

// At most Requests requests in any Window per address; with PerInstrument, per address and
// instrument, each instrument with an allowance of its own.
struct RateRule {
  int64_t Requests = 0;
  std::chrono::milliseconds Window{0};
  bool PerInstrument = false;
};

struct EndpointSpec {
  Endpoint Id;
  std::string_view Path;   // from the origin, before any query
  std::string_view Query;  // the fixed query of a request, without '?'; "" when none
  int64_t PageLimit = 0;   // the most rows one answer holds; 0 when not paged
  RateRule Rate;           // the exchange's published allowance
};

// In the order of the Endpoint ids.
inline constexpr std::array<EndpointSpec, 4> endpointCatalogue = {{
    {Endpoint::Listing,
     "/api/v5/public/instruments",
     "instType=SWAP",
     0,
     {20, std::chrono::seconds(2)}},
    {Endpoint::RecentCandles, "/api/v5/market/candles", "", 300, {40, std::chrono::seconds(2)}},
    {Endpoint::HistoryCandles,
     "/api/v5/market/history-candles",
     "",
     300,
     {20, std::chrono::seconds(2)}},
    // The documented maximum is 400 (it was 100 earlier): a shorter page is still a page.
    {Endpoint::FundingHistory,
     "/api/v5/public/funding-rate-history",
     "",
     400,
     {10, std::chrono::seconds(2), true}},
}};

static_assert(
    [] {
      for (size_t k = 0; k < endpointCatalogue.size(); ++k) {
        if (static_cast<size_t>(endpointCatalogue[k].Id) != k) return false;
      }
      return true;
    }(),
    "the catalogue lists the endpoints in the order of their ids");

constexpr const EndpointSpec& endpointSpec(Endpoint e) {
  return endpointCatalogue[static_cast<size_t>(e)];
}

// The exchange itself. Interval bar codes are the catalogue's (core/catalogue.h), which the
// store keys its series by as well.
struct ExchangeSpec {
  std::string_view Provider;  // in every record
  std::string_view Origin;    // the public REST API, when no other is given
  // The instruments a run trades: live, settled in SettleCcy, their identifier ending in
  // SwapSuffix.
  std::string_view LiveState;
  std::string_view SettleCcy;
  std::string_view SwapSuffix;
};

inline constexpr ExchangeSpec exchangeSpec = {"okx_public", "https://www.okx.com", "live", "USDT",
                                              "-USDT-SWAP"};

// Whether the listing entry (its state, settlement currency and identifier) is a swap a run
// trades.
constexpr bool isTradedSwap(std::string_view state, std::string_view settleCcy,
                            std::string_view instID) {
  return state == exchangeSpec.LiveState && settleCcy == exchangeSpec.SettleCcy &&
         instID.ends_with(exchangeSpec.SwapSuffix);
}

}  // namespace vantrel
