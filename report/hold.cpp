// report/hold.cpp: the buy-and-hold book beside the combinations' equity: per interval of a
// section, every series with a result row held long over the day axis, one margin each at the
// strategies' leverage, without costs or funding. The candles come from the run's store.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "report/internal.h"
#include "store/store.h"

namespace vantrel {
namespace {

constexpr int64_t dayMs = 86'400'000;

std::string_view barCode(std::string_view interval) {
  for (const IntervalSpec& s : intervalCatalogue) {
    if (s.Label == interval) return s.BarCode;
  }
  return interval;
}

std::size_t intervalPlace(std::string_view interval) {
  const auto* it = std::find(intervalOrder.begin(), intervalOrder.end(), interval);
  return static_cast<std::size_t>(it - intervalOrder.begin());
}

}  // namespace

std::vector<double> holdReturns(std::span<const Candle> candles, int64_t firstDay, int64_t days) {
  std::vector<double> out(static_cast<std::size_t>(std::max<int64_t>(days, 0)), 0);
  if (candles.empty()) return out;
  // Before its first candle a series stands at that candle's open.
  double previous = candles.front().Open;
  std::size_t next = 0;
  const auto closeBy = [&](int64_t endMs, double standing) {
    while (next < candles.size() && candles[next].OpenTime < endMs) {
      standing = candles[next].Close;
      ++next;
    }
    return standing;
  };
  previous = closeBy(firstDay * dayMs, previous);
  for (std::size_t d = 0; d < out.size(); ++d) {
    const double close = closeBy((firstDay + static_cast<int64_t>(d) + 1) * dayMs, previous);
    if (std::isfinite(previous) && previous > 0) out[d] = close / previous - 1;
    previous = close;
  }
  return out;
}

std::string signedPercent(double x) {
  const std::string t = formatFixed(x, 2);
  return t.front() == '-' ? t : "+" + t;
}

Result<void> addBuyAndHold(const Inputs& in, const Selection& sel, CandleStore& store, Report& rep,
                           int64_t& missing) {
  std::vector<Candle> candles;
  for (std::size_t k = 0; k < sel.Groups.size() && k < rep.Sections.size(); ++k) {
    TimeFigures& t = rep.Sections[k].Time;
    t.HoldAsked = true;
    // The instruments with a result at each interval, by name.
    std::map<std::pair<std::size_t, std::string>, std::set<std::string>> series;
    for (const uint32_t i : sel.Groups[k].Rows) {
      const RowRecord& r = in.Rows[i];
      if (r.Error != 0) continue;
      const std::string& interval = in.Texts[r.Interval];
      series[{intervalPlace(interval), interval}].insert(in.Texts[r.InstID]);
    }
    for (const auto& [key, insts] : series) {
      TimeFigures::Hold h;
      h.Interval = key.second;
      h.Daily.assign(static_cast<std::size_t>(t.Days), 0);
      std::vector<double> sums(h.Daily.size(), 0);
      for (const std::string& inst : insts) {
        if (Result<void> r = store.storedSeries(inst, barCode(h.Interval), candles); !r) {
          return r.error();
        }
        if (candles.empty()) {
          ++missing;
          continue;
        }
        ++h.Series;
        const std::vector<double> r = holdReturns(candles, t.FirstDay, t.Days);
        for (std::size_t d = 0; d < sums.size(); ++d) sums[d] += r[d];
      }
      if (h.Series > 0) {
        for (std::size_t d = 0; d < sums.size(); ++d) {
          h.Daily[d] = sums[d] / static_cast<double>(h.Series) * tradeLeverage;
        }
      }
      t.BuyAndHold.push_back(std::move(h));
    }
  }
  return {};
}

}  // namespace vantrel
