// report/html.cpp: the report as one HTML page that needs nothing but itself: inline CSS, charts
// drawn as inline SVG, no scripts and no references to other files or sites. Every text from
// the input is escaped, and every figure is the text the ranking already formatted.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "report/internal.h"
#include "report/stats.h"

namespace vantrel {
namespace {

// Builds the whole page as one string: renderHTML writes the head and the style, then the run
// table, the comparison of sections and one block per section. The drawing functions append to
// that same string, so the order of calls is the order on the page. Heatmaps go from heatGrid
// through heatCell and fillOf; charts over time are scaled in lineChart, which fills a Plot that
// curveGrid and curveLine then share. The report is read and not changed, and the grids and line
// lists hold pointers into it, so it has to stay put while the page is built.
constexpr std::string_view css = R"(
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif; margin: 24px 32px;
  color: #1f2328; background: #ffffff; font-size: 14px; }
h1 { font-size: 24px; margin: 0 0 8px; }
h2 { font-size: 19px; margin: 36px 0 8px; padding-bottom: 4px; border-bottom: 2px solid #d0d7de; }
h3 { font-size: 15px; margin: 24px 0 6px; }
p.note { color: #57606a; margin: 4px 0 10px; }
table { border-collapse: collapse; font-size: 13px; margin: 4px 0 8px; }
th, td { padding: 3px 10px; border-bottom: 1px solid #eaeef2; text-align: right; white-space: nowrap; }
th { background: #f6f8fa; font-weight: 600; }
th.t, td.t { text-align: left; }
td.wrap { white-space: normal; max-width: 560px; text-align: left; }
td.pos { color: #116329; } td.neg { color: #a40e26; }
tbody tr:hover { background: #f6f8fa; }
.row { display: flex; flex-wrap: wrap; gap: 12px 40px; align-items: flex-start; }
svg { display: block; }
svg text { font-family: inherit; font-size: 11px; fill: #1f2328; }
svg text.light { fill: #ffffff; }
svg text.axis { fill: #57606a; }
svg .grid { stroke: #eaeef2; }
span.swatch { display: inline-block; width: 14px; height: 4px; margin: 0 8px 3px 0; }
footer { margin-top: 40px; color: #57606a; font-size: 12px; }
div.scroll { max-width: 100%; overflow-x: auto; }
table.runs th, table.runs td.t, table.compare td.wrap { white-space: normal; }
table.runs th, table.runs td { padding: 3px 5px; }
svg text.caption { font-size: 15px; font-weight: 600; }
)";

// The start of both colour scales: a value of 0, and also one that is not a number, gets this
// fill.
constexpr std::string_view neutral = "#f7f7f7";
// Colours are picked by position modulo 8. The charts and the legend under them count positions
// separately, so both must walk the same list in the same order for a swatch to match its line.
constexpr std::array<std::string_view, 8> palette = {"#0969da", "#cf222e", "#1a7f37", "#8250df",
                                                     "#bc4c00", "#1b7c83", "#bf3989", "#6e7781"};

std::string esc(std::string_view s) { return escapeHTML(s); }

// One decimal: 12.34 becomes 12.3. fmt writes a point whatever the locale unless asked otherwise,
// which SVG attributes need.
std::string px(double x) { return fmt::format("{:.1f}", x); }

struct RGB {
  int R, G, B;
};

// Expects exactly "#rrggbb" in lower case and checks nothing: an upper-case digit would give a
// wrong number and a shorter text would be read past its end. "#1a9850" gives 1 * 16 + 10 = 26,
// then 152 and 80.
RGB parseColour(std::string_view hex) {
  const auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  const auto byte = [&](std::size_t i) { return nib(hex[i]) * 16 + nib(hex[i + 1]); };
  return RGB{byte(1), byte(3), byte(5)};
}

// from at t = 0, to at t = 1.
std::string mix(std::string_view from, std::string_view to, double t) {
  // A NaN has to become 0 before the clamp, since clamp would hand it on and lround of a NaN has
  // no usable result. Values outside 0 to 1 stop at the end colours.
  t = std::clamp(std::isnan(t) ? 0.0 : t, 0.0, 1.0);
  const RGB a = parseColour(from), b = parseColour(to);
  // Each channel moves on its own and is rounded to the nearest whole number. Halfway from #f7f7f7
  // to #1a9850 red is 247 - 110.5 = 136.5, rounded to 137, and the result is #89c8a4.
  const auto ch = [&](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
  return fmt::format("#{:02x}{:02x}{:02x}", ch(a.R, b.R), ch(a.G, b.G), ch(a.B, b.B));
}

// The fill of a value: red below zero and green above, strongest at limit; or, for rates from
// 0 to 1, white to blue. The second member is true when the text on it should be light.
std::pair<std::string, bool> fillOf(double v, double limit, bool diverging) {
  // The limit plays no part in this scale: v itself is the share of blue, and mix clamps what lies
  // outside 0 to 1.
  if (!diverging) return {mix(neutral, "#2166ac", v), v > 0.6};
  // A limit of 0 means that no finite value differs from 0, so everything takes the neutral fill
  // instead of dividing by zero. With a limit of 40, the value -30 gives t = -0.75: three quarters
  // of the way to red, with light text because 0.75 is above 0.6.
  const double t = limit > 0 ? v / limit : 0;
  if (t >= 0) return {mix(neutral, "#1a9850", t), t > 0.6};
  // A NaN also ends up here, because t >= 0 is false for it. mix then turns it into the neutral
  // fill, and the comparison with 0.6 leaves the text dark.
  return {mix(neutral, "#d73027", -t), -t > 0.6};
}

// The number behind a cell's colour; the text in the cell comes from Shown. A column without a
// case counts as 0, so a heatmap of a further metric would stay neutral throughout until it gets a
// case here.
double metricValue(const RankRow& r, Column c) {
  switch (c) {
    case Column::TotalROI:
      return r.TotalROI;
    case Column::MeanROI:
      return r.MeanROI;
    case Column::WinRate:
      return r.WinRate;
    case Column::Sharpe:
      return r.Sharpe;
    case Column::DSR:
      return r.DSR;
    default:
      return 0;
  }
}

// A label that intervalOrder does not hold gets the place one past the end, so unknown intervals
// sort after all known ones.
std::size_t intervalPlace(std::string_view label) {
  return static_cast<std::size_t>(std::find(intervalOrder.begin(), intervalOrder.end(), label) -
                                  intervalOrder.begin());
}

// Identifies a combination in the data attributes, in the same form for heat cells and ranking
// rows, so that the two can be matched. It uses the threshold as shown, not the number, and the
// result is not escaped yet: callers pass it through esc.
std::string rowKey(const RankRow& r) {
  return r.Strategy + "|" + r.Shown[static_cast<std::size_t>(Column::Threshold)] + "|" + r.Interval;
}

// A heatmap's layout: (strategy, threshold) down, interval across, and the value of full colour.
struct HeatGrid {
  // Sorted and without duplicates once heatGrid returns, as is Cols; together they span the full
  // grid, including combinations that have no cell.
  std::vector<std::pair<std::string, double>> Rows;
  std::vector<std::string> Cols;
  // The pointers lead into the section's Ranking, so the grid is valid only as long as that vector
  // is neither changed nor destroyed. Thresholds serve as ordering keys here and must not be NaN,
  // which would break the order of the map.
  std::map<std::tuple<std::string, double, std::string>, const RankRow*> Cells;
  double Limit = 0;
};

// Takes one pass over the ranking to collect labels, cells and the colour limit, then sorts the
// labels and removes duplicates. If two rows had the same strategy, threshold and interval, the
// later one would hold the cell.
HeatGrid heatGrid(const Section& sec, Column metric) {
  HeatGrid g;
  for (const RankRow& r : sec.Ranking) {
    g.Rows.emplace_back(r.Strategy, r.Threshold);
    g.Cols.push_back(r.Interval);
    g.Cells[{r.Strategy, r.Threshold, r.Interval}] = &r;
    const double v = metricValue(r, metric);
    // Infinite and NaN values are left out, as one infinite value would press all other cells to
    // the neutral colour. For values -30, 12 and 5 the limit is 30, which gives red and green the
    // same scale.
    if (std::isfinite(v)) g.Limit = std::max(g.Limit, std::fabs(v));
  }
  // unique removes neighbours only, so the sort has to come first.
  std::sort(g.Rows.begin(), g.Rows.end());
  g.Rows.erase(std::unique(g.Rows.begin(), g.Rows.end()), g.Rows.end());
  // Orders by the place in intervalOrder, with the label itself as the tie-break: several unknown
  // labels share one place, and without the second key equal labels might not end up side by side
  // for unique.
  std::sort(g.Cols.begin(), g.Cols.end(), [](const std::string& a, const std::string& b) {
    return std::pair(intervalPlace(a), a) < std::pair(intervalPlace(b), b);
  });
  g.Cols.erase(std::unique(g.Cols.begin(), g.Cols.end()), g.Cols.end());
  return g;
}

// Pixel sizes shared by both kinds of heatmap: a cell's width and height, and the height of the
// header line above the first row.
constexpr double cellW = 64, cellH = 24, headH = 22;

// Appends one cell with its tooltip and data attributes. Colour comes from the number and text
// from Shown, so the cell reads exactly like the ranking table. The caller chooses the limit, and
// must pass the same width it uses to step x from cell to cell.
void heatCell(std::string& out, const RankRow& row, Column metric, double x, double y, double limit,
              bool diverging, double width = cellW) {
  const std::string& shown = row.Shown[static_cast<std::size_t>(metric)];
  const auto [fill, light] = fillOf(metricValue(row, metric), limit, diverging);
  out += fmt::format(
      "<g class=\"cell\" data-metric=\"{}\" data-key=\"{}\" data-value=\"{}\">"
      "<title>{} {} {}: {}</title>"
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\" stroke=\"#ffffff\"/>"
      "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\"{}>{}</text></g>\n",
      columnName(metric), esc(rowKey(row)), esc(shown), esc(row.Strategy),
      esc(row.Shown[static_cast<std::size_t>(Column::Threshold)]), esc(row.Interval), esc(shown),
      px(x), px(y), px(width), px(cellH), fill, px(x + width / 2), px(y + 16),
      light ? " class=\"light\"" : "", esc(shown));
}

// One heatmap: (strategy, threshold) down, interval across, the value printed in each cell.
void heatmap(std::string& out, const Section& sec, Column metric, std::string_view title,
             bool diverging) {
  // The grid also supplies the colour limit, so each map is scaled to its own section and the same
  // shade can mean different values in two sections.
  const HeatGrid g = heatGrid(sec, metric);
  // The label column is as wide as its longest "strategy threshold" text, at an estimated 6.6
  // pixels a character plus 12, and never narrower than 10 characters. The 1 in the sum is the
  // space between them; a threshold that cannot be encoded counts one more for its "?". Eleven
  // characters give 72.6 + 12 = 84.6 pixels.
  std::size_t labelChars = 10;
  for (const auto& [s, th] : g.Rows) {
    const Result<std::string> t = encodeNumber(th);
    labelChars = std::max(labelChars, s.size() + 1 + (t ? t.value().size() : 1));
  }
  const double labelW = static_cast<double>(labelChars) * 6.6 + 12;
  const double w = labelW + cellW * static_cast<double>(g.Cols.size());
  const double h = headH + cellH * static_cast<double>(g.Rows.size());
  out += fmt::format("<div class=\"map\"><h3>{}</h3>\n", esc(title));
  out += fmt::format(
      "<svg class=\"heatmap\" data-metric=\"{}\" width=\"{}\" height=\"{}\" viewBox=\"0 0 {} {}\" "
      "role=\"img\" aria-label=\"{}\">\n",
      columnName(metric), px(w), px(h), px(w), px(h), esc(title));
  for (std::size_t c = 0; c < g.Cols.size(); ++c) {
    out += fmt::format("<text x=\"{}\" y=\"15\" text-anchor=\"middle\">{}</text>\n",
                       px(labelW + cellW * (static_cast<double>(c) + 0.5)), esc(g.Cols[c]));
  }
  for (std::size_t r = 0; r < g.Rows.size(); ++r) {
    const double y = headH + cellH * static_cast<double>(r);
    const Result<std::string> th = encodeNumber(g.Rows[r].second);
    out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{} {}</text>\n", px(labelW - 8),
                       px(y + 16), esc(g.Rows[r].first), esc(th ? th.value() : "?"));
    for (std::size_t c = 0; c < g.Cols.size(); ++c) {
      const double x = labelW + cellW * static_cast<double>(c);
      // Thresholds are compared as exact doubles. That works because the rows and the cell keys
      // were copied from the same ranking rows, with no arithmetic in between.
      const auto it = g.Cells.find({g.Rows[r].first, g.Rows[r].second, g.Cols[c]});
      if (it != g.Cells.end()) {
        heatCell(out, *it->second, metric, x, y, g.Limit, diverging);
        continue;
      }
      // A combination without a ranking row gets a plain grey box without text, which keeps it
      // apart from a real value near zero.
      out += fmt::format(
          "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#eef1f4\" "
          "stroke=\"#ffffff\"/>\n",
          px(x), px(y), px(cellW), px(cellH));
    }
  }
  out += "</svg>\n";
  // The limit is printed because the diverging scale depends on the data; the scale from 0 to 1 is
  // fixed and needs no number.
  out += diverging ? fmt::format(
                         "<p class=\"note\">red below 0, green above; full colour at "
                         "&#177;{}</p></div>\n",
                         formatFixed(g.Limit, 2))
                   : "<p class=\"note\">white at 0, full blue at 1</p></div>\n";
}

// One small heatmap per interval: strategy down, threshold across, coloured from 0 to 1 (a
// probability such as the DSR).
void intervalHeatmaps(std::string& out, const Section& sec, Column metric, std::string_view title) {
  constexpr double smallW = 46;  // two intervals side by side on a narrow screen
  // Used here for its labels and its lookup; its limit is ignored, since these maps are always
  // coloured from 0 to 1 and so compare directly across intervals.
  const HeatGrid g = heatGrid(sec, metric);
  std::vector<std::string> strategies;
  std::vector<double> thresholds;
  // Splits the (strategy, threshold) pairs into two separate axes. The strategies come out in
  // order since the rows are already sorted by strategy first. The thresholds do not: rows (a, 2),
  // (a, 5), (b, 1) yield 2, 5, 1, which is why they are sorted afterwards.
  for (const auto& row : g.Rows) {
    if (std::find(strategies.begin(), strategies.end(), row.first) == strategies.end()) {
      strategies.push_back(row.first);
    }
    if (std::find(thresholds.begin(), thresholds.end(), row.second) == thresholds.end()) {
      thresholds.push_back(row.second);
    }
  }
  std::sort(thresholds.begin(), thresholds.end());
  std::size_t labelChars = 8;
  for (const std::string& st : strategies) labelChars = std::max(labelChars, st.size());
  const double labelW = static_cast<double>(labelChars) * 6.6 + 12;
  const double w = labelW + smallW * static_cast<double>(thresholds.size());
  const double h = headH + cellH * static_cast<double>(strategies.size());
  out += fmt::format("<div class=\"maps\"><h3>{}, per interval</h3>\n<div class=\"row\">\n",
                     esc(title));
  // Each interval gets the full set of strategies and thresholds, even where it has no row for
  // some, so a cell sits at the same spot in every one of the small maps.
  for (const std::string& interval : g.Cols) {
    out += fmt::format(
        "<div class=\"map\"><p class=\"note\">{}</p>\n<svg class=\"heatmap\" "
        "data-metric=\"{}\" data-interval=\"{}\" width=\"{}\" height=\"{}\" viewBox=\"0 0 {} "
        "{}\" role=\"img\" aria-label=\"{} at {}\">\n",
        esc(interval), columnName(metric), esc(interval), px(w), px(h), px(w), px(h), esc(title),
        esc(interval));
    for (std::size_t c = 0; c < thresholds.size(); ++c) {
      const Result<std::string> th = encodeNumber(thresholds[c]);
      out += fmt::format("<text x=\"{}\" y=\"15\" text-anchor=\"middle\">{}</text>\n",
                         px(labelW + smallW * (static_cast<double>(c) + 0.5)),
                         esc(th ? th.value() : "?"));
    }
    for (std::size_t r = 0; r < strategies.size(); ++r) {
      const double y = headH + cellH * static_cast<double>(r);
      out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", px(labelW - 8),
                         px(y + 16), esc(strategies[r]));
      for (std::size_t c = 0; c < thresholds.size(); ++c) {
        const double x = labelW + smallW * static_cast<double>(c);
        const auto it = g.Cells.find({strategies[r], thresholds[c], interval});
        if (it != g.Cells.end()) {
          // The limit of 1 has no effect with diverging off. smallW has to be passed, or the box
          // would be drawn at the default width and overlap its neighbour.
          heatCell(out, *it->second, metric, x, y, 1, false, smallW);
          continue;
        }
        out += fmt::format(
            "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#eef1f4\" "
            "stroke=\"#ffffff\"/>\n",
            px(x), px(y), px(smallW), px(cellH));
      }
    }
    out += "</svg></div>\n";
  }
  out +=
      "</div>\n<p class=\"note\">threshold across, strategy down; white at 0, full blue at 1; "
      "0.95 and above is an edge that survives the number of combinations tried</p></div>\n";
}

// A round step for about `count` ticks over span.
double niceStep(double span, int count) {
  // The negated comparison also catches a NaN. Such spans get a step of 1, so callers can divide
  // by the result.
  if (!(span > 0) || !std::isfinite(span)) return 1;
  // The raw step is rounded up to 1, 2, 2.5, 5 or 10 times a power of ten. A span of 430 with 5
  // ticks gives 86, the power of ten is 10, and as 50 is still below 86 the step becomes 100.
  // Rounding up means that there may be fewer ticks than asked for.
  const double raw = span / count;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 2.5, 5.0}) {
    if (m * mag >= raw) return m * mag;
  }
  return 10 * mag;
}

// Decimals for a tick label, by the size of the step alone: 20 needs none, 0.5 one and 0.05 two;
// anything below 0.01 gets four.
int decimalsFor(double step) {
  if (step >= 1) return 0;
  if (step >= 0.1) return 1;
  if (step >= 0.01) return 2;
  return 4;
}

// UTC; the date alone when the chart spans days.
std::string timeLabel(int64_t ms, bool withClock) {
  // Division of integers truncates towards zero, so a negative remainder takes one more off to
  // round down. For ms = -1 this gives s = -1, days = -1 and secs = 86399, that is 23:59 on the
  // last day of 1969; without it the label would fall into 1970.
  const int64_t s = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  const int64_t days = s / 86400 - (s % 86400 < 0 ? 1 : 0);
  const int64_t secs = s - days * 86400;
  const CivilDate c = civilFromDays(days);
  if (!withClock) return fmt::format("{}-{:02}-{:02}", c.Year, c.Month, c.Day);
  return fmt::format("{:02}-{:02} {:02}:{:02}", c.Month, c.Day, secs / 3600, secs / 60 % 60);
}

// The texts that differ between histograms. The members are views, so the strings behind them must
// live until histogram returns. Caption is escaped when it is written; the other members go into
// the markup as they are and must already be valid there.
struct HistogramText {
  std::string_view Class, Aria, XLabel, YLabel, Unit;
  std::string_view Caption = "";  // written in the top right corner
};

constexpr HistogramText tradeResults = {"histogram", "distribution of trade results",
                                        "realized ROI per trade (%)", "trades", "trades"};

// Draws bars, value grid and edge labels over equally wide bins: bin i reaches from Low + i * Step
// to Low + (i + 1) * Step. The tallest bar fills the plot, and the other heights are relative to
// it.
void histogram(std::string& out, const Histogram& h, const HistogramText& text = tradeResults) {
  const double w = 780, hgt = 270, left = 56, right = 16, top = 12, bottom = 44;
  const double plotW = w - left - right, plotH = hgt - top - bottom;
  // Starts at 1 and not at 0 because heights are divided by it; a histogram whose counts are all 0
  // then draws flat bars.
  int64_t most = 1;
  for (const int64_t c : h.Counts) most = std::max(most, c);
  const double n = static_cast<double>(h.Counts.size());
  const double barW = plotW / n;
  out += fmt::format(
      "<svg class=\"{2}\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "role=\"img\" aria-label=\"{3}\">\n",
      px(w), px(hgt), text.Class, text.Aria);
  // Counts are whole, so the step is rounded up to a whole number of at least 1; otherwise the
  // cast to an integer in the label would misstate the tick. A highest count of 10 gives a nice
  // step of 2.5, which becomes 3, with ticks at 0, 3, 6 and 9.
  const double yStep = std::max(1.0, std::ceil(niceStep(static_cast<double>(most), 4)));
  for (double v = 0; v <= static_cast<double>(most); v += yStep) {
    const double y = top + plotH - v / static_cast<double>(most) * plotH;
    out += fmt::format(
        "<line class=\"grid\" x1=\"{}\" x2=\"{}\" y1=\"{}\" y2=\"{}\"/><text class=\"axis\" "
        "x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n",
        px(left), px(left + plotW), px(y), px(y), px(left - 6), px(y + 4), static_cast<int64_t>(v));
  }
  const int decimals = decimalsFor(h.Step);
  for (std::size_t i = 0; i < h.Counts.size(); ++i) {
    const double lo = h.Low + h.Step * static_cast<double>(i);
    const double hi = lo + h.Step;
    const double barH = static_cast<double>(h.Counts[i]) / static_cast<double>(most) * plotH;
    const double x = left + barW * static_cast<double>(i);
    // Judges a bin by its middle, so a tiny rounding error in lo cannot turn the bin that begins
    // at 0 red. A bin from -10 to 0 has its middle at -5 and is red; one from 0 to 10 is green
    // even if lo came out as -1e-16. Without a positive step there is no middle to use and lo
    // decides.
    const bool negative = h.Step > 0 ? lo + h.Step / 2 < 0 : lo < 0;
    // One pixel is left between bars, but a bar is at least one pixel wide so that it stays
    // visible when there are very many bins. The tooltip has one decimal more than the axis.
    out += fmt::format(
        "<rect data-low=\"{}\" data-count=\"{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" "
        "fill=\"{}\"><title>{} to {}: {} {}</title></rect>\n",
        formatFixed(lo, 4), h.Counts[i], px(x + 0.5), px(top + plotH - barH),
        px(std::max(barW - 1, 1.0)), px(barH), negative ? "#d73027" : "#1a9850",
        formatFixed(lo, decimals + 1), formatFixed(hi, decimals + 1), h.Counts[i], text.Unit);
  }
  // Edge labels, at most about ten of them, every 1, 2 or 5 times a power of ten bins.
  std::size_t every = 1;
  // Tries 1, 2, 5, 10, 20, 50 and so on until the bins divided by it come to 10 or less. Forty
  // bins fail at 1 (40) and 2 (20) and stop at 5 (8); two hundred stop at 20. The inner break
  // leaves only its own loop, and the outer condition then ends the search.
  for (std::size_t mag = 1; h.Counts.size() / every > 10; mag *= 10) {
    for (const std::size_t m : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{10}}) {
      every = m * mag;
      if (h.Counts.size() / every <= 10) break;
    }
  }
  // Labels stand on edges, of which there is one more than there are bins, hence the <=: with 40
  // bins and every fifth edge, the last label is the right end of the last bin.
  for (std::size_t i = 0; i <= h.Counts.size(); i += every) {
    const double x = left + barW * static_cast<double>(i);
    out += fmt::format(
        "<line x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\" stroke=\"#8c959f\"/><text "
        "class=\"axis\" x=\"{0}\" y=\"{3}\" text-anchor=\"middle\">{4}</text>\n",
        px(x), px(top + plotH), px(top + plotH + 4), px(top + plotH + 16),
        formatFixed(h.Low + h.Step * static_cast<double>(i), decimals));
  }
  out += fmt::format(
      "<line x1=\"{}\" x2=\"{}\" y1=\"{}\" y2=\"{}\" stroke=\"#8c959f\"/>\n"
      "<text class=\"axis\" x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n<text "
      "class=\"axis\" x=\"14\" y=\"{}\" text-anchor=\"middle\" transform=\"rotate(-90 14 "
      "{})\">{}</text>\n",
      px(left), px(left + plotW), px(top + plotH), px(top + plotH), px(left + plotW / 2),
      px(hgt - 6), text.XLabel, px(top + plotH / 2), px(top + plotH / 2), text.YLabel);
  if (!text.Caption.empty()) {
    out += fmt::format("<text class=\"caption\" x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n",
                       px(left + plotW - 4), px(top + 14), esc(text.Caption));
  }
  out += "</svg>\n";
}

// Decides by the formatted text, not by the number, so a small gain shown as 0.00 stays uncoloured
// like a true zero. The result begins with a space and is placed directly behind a tag name.
std::string signClass(const std::string& shown) {
  if (shown.empty() || shown == "0.00") return "";
  return shown[0] == '-' ? " class=\"neg\"" : " class=\"pos\"";
}

// At most four points per pixel column (first, lowest, highest, last), so that a million
// trades draw the same outline as all of them would.
std::vector<std::pair<double, double>> thin(const Curve& c, double x0, double xScale, double y0,
                                            double yScale) {
  // Needs a curve with at least one point, times in ascending order and scales that keep x finite.
  // lineChart sees to the first and the last by skipping empty curves and using a time span of at
  // least 1.
  std::vector<std::pair<double, double>> pts;
  const auto at = [&](std::size_t i) {
    // The times are converted before they are subtracted, so two far apart cannot overflow an
    // int64_t. Values are subtracted from y0 because y grows downwards in SVG.
    return std::pair(
        x0 + (static_cast<double>(c.Times[i]) - static_cast<double>(c.Times[0])) * xScale,
        y0 - c.Values[i] * yScale);
  };
  pts.emplace_back(at(0).first, y0);  // every curve starts from 0
  // Each round takes the run of points whose x falls into one pixel column, and then jumps to the
  // first point after it. The inner loop accepts point i at once, as its own column is the one
  // compared with, so j ends above i and the outer loop moves on.
  for (std::size_t i = 0; i < c.Times.size();) {
    const double col = std::floor(at(i).first);
    std::size_t j = i, lo = i, hi = i;
    for (; j < c.Times.size() && std::floor(at(j).first) == col; ++j) {
      if (c.Values[j] < c.Values[lo]) lo = j;
      if (c.Values[j] > c.Values[hi]) hi = j;
    }
    // Kept by index and sorted, so the points remain in time order whichever extreme came first.
    // Values 3, 1, 5, 2 in one column keep all four; in a steady rise the first is also the lowest
    // and the last the highest, and two points remain.
    std::vector<std::size_t> keep = {i, lo, hi, j - 1};
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    for (const std::size_t k : keep) pts.push_back(at(k));
    i = j;
  }
  return pts;
}

// Where a chart over time puts times and values.
struct Plot {
  // Fixed pixel sizes: 64 on the left for the value labels, 24 on the right, 14 above and 40 below
  // for the time labels leave a plot of 852 by 286.
  double W = 940, H = 340, Left = 64, Top = 14, PlotW = 940 - 64 - 24, PlotH = 340 - 14 - 40;
  // The largest possible value, so that the first minimum taken in lineChart replaces it.
  int64_t T0 = INT64_MAX;
  // V0 and V1 both start at 0, so the value range always includes 0 and the zero line lies inside
  // the plot even when all values have the same sign.
  double TSpan = 1, V0 = 0, V1 = 0, XScale = 1, YScale = 1, YZero = 0;
};

// The value grid, the zero line and the time ticks.
void curveGrid(std::string& out, const Plot& p) {
  // Ticks lie on multiples of the step, beginning with the first one at or above V0, so 0 is among
  // them. A range from -20 to 80 gives a step of 20 and ticks at -20, 0, 20, 40, 60 and 80.
  const double step = niceStep(p.V1 - p.V0, 5);
  const double first = std::ceil(p.V0 / step) * step;
  // The small allowance keeps the topmost tick when rounding puts it just above V1. The cap of 40
  // bounds the loop whatever the range.
  for (int k = 0; k < 40 && first + step * k <= p.V1 + step * 1e-9; ++k) {
    // Computed afresh from k and not added up, so rounding errors do not build up from tick to
    // tick.
    const double v = first + step * k;
    const double y = p.YZero - v * p.YScale;
    out += fmt::format(
        "<line class=\"grid\" x1=\"{}\" x2=\"{}\" y1=\"{}\" y2=\"{}\"/><text class=\"axis\" "
        "x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n",
        px(p.Left), px(p.Left + p.PlotW), px(y), px(y), px(p.Left - 6), px(y + 4),
        formatFixed(v, decimalsFor(step)));
  }
  out += fmt::format(
      "<line x1=\"{}\" x2=\"{}\" y1=\"{}\" y2=\"{}\" stroke=\"#8c959f\" "
      "stroke-dasharray=\"4 3\"/>\n",
      px(p.Left), px(p.Left + p.PlotW), px(p.YZero), px(p.YZero));
  // Under two days a date alone would repeat on neighbouring ticks, so the clock is shown as well.
  const bool withClock = p.TSpan < 2 * 86400000.0;
  const double bottom = p.Top + p.PlotH;
  for (int k = 0; k <= 5; ++k) {
    const double x = p.Left + p.PlotW * k / 5;
    // A double outside the range of int64_t must not be cast, as the result would be undefined;
    // the clamp keeps it just inside for extreme times.
    const auto t = static_cast<int64_t>(
        std::clamp(static_cast<double>(p.T0) + p.TSpan * k / 5, -9.0e18, 9.0e18));
    out += fmt::format(
        "<line x1=\"{0}\" x2=\"{0}\" y1=\"{1}\" y2=\"{2}\" stroke=\"#8c959f\"/><text "
        "class=\"axis\" x=\"{0}\" y=\"{3}\" text-anchor=\"{4}\">{5}</text>\n",
        px(x), px(bottom), px(bottom + 4), px(bottom + 17), k == 5 ? "end" : "middle",
        timeLabel(t, withClock));
  }
}

// Steps: the sum holds from one exit to the next.
void curveLine(std::string& out, const Curve& c, std::string_view colour, const Plot& p) {
  // The curve's own start on the shared time axis: a curve that begins later than T0 starts
  // further to the right.
  const double x0 =
      p.Left + (static_cast<double>(c.Times.front()) - static_cast<double>(p.T0)) * p.XScale;
  std::string points;
  const auto pts = thin(c, x0, p.XScale, p.YZero, p.YScale);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // Goes sideways at the previous height first, then straight up or down to the new value. From
    // (10, 50) to (20, 30) the line passes (20, 50), so a sum is not drawn as rising before the
    // exit that changed it.
    if (i > 0) points += " " + px(pts[i].first) + "," + px(pts[i - 1].second) + " ";
    points += px(pts[i].first) + "," + px(pts[i].second);
  }
  out += fmt::format(
      "<polyline data-strategy=\"{}\" data-final=\"{}\" fill=\"none\" stroke=\"{}\" "
      "stroke-width=\"1.6\"{} points=\"{}\"><title>{}</title></polyline>\n",
      esc(c.Strategy), formatFixed(c.Values.back(), 2), colour,
      c.Dashed ? " stroke-dasharray=\"6 3\"" : "", points, esc(c.Strategy));
}

// Lines over time on one grid: each curve in its colour, from its first time to its last.
void lineChart(std::string& out, const std::vector<Curve>& curves, std::string_view cls,
               std::string_view aria, std::string_view yLabel) {
  // Fixes the ranges over all curves first, since grid and lines must use one common scale, and
  // writes nothing before the range is known to be usable.
  Plot p;
  int64_t t1 = INT64_MIN;
  for (const Curve& c : curves) {
    if (c.Times.empty()) continue;
    p.T0 = std::min(p.T0, c.Times.front());
    t1 = std::max(t1, c.Times.back());
    for (const double v : c.Values) {
      // Infinite and NaN values do not stretch the range, as a single one would make the scale
      // useless for all curves.
      if (std::isfinite(v)) {
        p.V0 = std::min(p.V0, v);
        p.V1 = std::max(p.V1, v);
      }
    }
  }
  // No curve has a point, so there is nothing to draw, not even an empty frame.
  if (t1 == INT64_MIN) return;
  // With all values at 0 the range would be empty and YScale would divide by zero; a range of 1
  // puts the flat line at the bottom of the plot.
  if (p.V1 - p.V0 == 0) p.V1 = p.V0 + 1;
  // Both ends are finite by now, but their difference can still overflow to infinity.
  if (!std::isfinite(p.V1 - p.V0)) return;
  // At least one millisecond, so that a single point in time does not lead to a division by zero.
  p.TSpan = std::max(1.0, static_cast<double>(t1) - static_cast<double>(p.T0));
  p.XScale = p.PlotW / p.TSpan;
  p.YScale = p.PlotH / (p.V1 - p.V0);
  // Values from -20 to 80 give YScale = 286 / 100 = 2.86 and YZero = 14 + 228.8 = 242.8. The value
  // 80 then lands on 242.8 - 228.8 = 14, the top edge.
  p.YZero = p.Top + p.V1 * p.YScale;  // the y of value 0
  out += fmt::format(
      "<svg class=\"{2}\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "role=\"img\" aria-label=\"{3}\">\n",
      px(p.W), px(p.H), cls, esc(aria));
  curveGrid(out, p);
  for (std::size_t k = 0; k < curves.size(); ++k) {
    // The colour follows the position in curves, and skipped curves keep theirs, so the legend in
    // equity can find the same colour by the same index.
    if (!curves[k].Times.empty()) curveLine(out, curves[k], palette[k % palette.size()], p);
  }
  out += fmt::format(
      "<text class=\"axis\" x=\"{}\" y=\"{}\" text-anchor=\"middle\">day (UTC)</text>\n"
      "<text class=\"axis\" x=\"14\" y=\"{}\" text-anchor=\"middle\" transform=\"rotate(-90 14 "
      "{})\">{}</text>\n</svg>\n",
      px(p.Left + p.PlotW / 2), px(p.H - 4), px(p.Top + p.PlotH / 2), px(p.Top + p.PlotH / 2),
      esc(yLabel));
}

// A known exit reason has a fixed colour of its own; any other takes one from the palette by k.
// The legend and the bars must both pass the index in ExitReasons for k, or their colours would
// part.
std::string reasonColour(std::string_view reason, std::size_t k) {
  if (const std::optional<ExitReason> r = exitReasonByText(reason)) {
    return std::string(exitReasonSpec(*r).Colour);
  }
  return std::string(palette[k % palette.size()]);
}

// Draws one bar per strategy, then the same counts as a table. ExitCounts has to run parallel to
// the other two lists: row i belongs to Strategies[i] and entry k to ExitReasons[k]. All bars have
// the full length whatever the number of trades, which is why the total is written beside each.
void exitReasons(std::string& out, const TradeStats& s) {
  const double labelW = 170, barW = 560, rowH = 26, legendH = 26;
  const double w = labelW + barW + 70;
  const double h = legendH + rowH * static_cast<double>(s.Strategies.size()) + 4;
  out += fmt::format(
      "<svg class=\"exits\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" role=\"img\" "
      "aria-label=\"exit reasons per strategy\">\n",
      px(w), px(h));
  double lx = labelW;
  for (std::size_t k = 0; k < s.ExitReasons.size(); ++k) {
    out += fmt::format(
        "<rect x=\"{}\" y=\"6\" width=\"12\" height=\"12\" fill=\"{}\"/><text x=\"{}\" "
        "y=\"16\">{}</text>\n",
        px(lx), reasonColour(s.ExitReasons[k], k), px(lx + 16), esc(s.ExitReasons[k]));
    // The next legend entry starts after the box, the gap and an estimated 6.6 pixels per
    // character of the text.
    lx += 30 + 6.6 * static_cast<double>(s.ExitReasons[k].size());
  }
  for (std::size_t i = 0; i < s.Strategies.size(); ++i) {
    const double y = legendH + rowH * static_cast<double>(i);
    int64_t total = 0;
    for (const int64_t c : s.ExitCounts[i]) total = saturatingAdd(total, c);
    out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\">{}</text>\n", px(labelW - 8),
                       px(y + 15), esc(s.Strategies[i]));
    double x = labelW;
    for (std::size_t k = 0; k < s.ExitReasons.size(); ++k) {
      const int64_t c = s.ExitCounts[i][k];
      // Skips segments without width. A total of 0 is ruled out before the division below.
      if (c == 0 || total == 0) continue;
      const double share = static_cast<double>(c) / static_cast<double>(total);
      const double segW = share * barW;
      out += fmt::format(
          "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"><title>{}: {} ({}%)"
          "</title></rect>\n",
          px(x), px(y + 2), px(segW), px(rowH - 6), reasonColour(s.ExitReasons[k], k),
          esc(s.ExitReasons[k]), c, formatFixed(share * 100, 1));
      // Narrower segments have no room for the text, and their share is left to the tooltip. 34 of
      // 560 pixels is about 6.1%, so a share of 6% (33.6 pixels) has no label and one of 7% (39.2)
      // has.
      if (segW >= 34) {
        out += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}%</text>\n",
                           px(x + segW / 2), px(y + 15), formatFixed(share * 100, 0));
      }
      x += segW;
    }
    out += fmt::format("<text class=\"axis\" x=\"{}\" y=\"{}\">{}</text>\n", px(labelW + barW + 8),
                       px(y + 15), total);
  }
  out += "</svg>\n";
  out += "<table class=\"exits\"><thead><tr><th class=\"t\">strategy</th>";
  for (const std::string& r : s.ExitReasons) out += "<th>" + esc(r) + "</th>";
  out += "<th>trades</th></tr></thead><tbody>\n";
  for (std::size_t i = 0; i < s.Strategies.size(); ++i) {
    int64_t total = 0;
    out += "<tr><td class=\"t\">" + esc(s.Strategies[i]) + "</td>";
    for (const int64_t c : s.ExitCounts[i]) {
      out += fmt::format("<td>{}</td>", c);
      total = saturatingAdd(total, c);
    }
    out += fmt::format("<td>{}</td></tr>\n", total);
  }
  out += "</tbody></table>\n";
}

// Writes the lines in the order given, numbered from 1; choosing and sorting them is up to the
// caller.
void seriesTable(std::string& out, std::string_view title, const std::vector<SeriesLine>& lines) {
  // The run column appears as soon as one line names a run. The header and every row must follow
  // this one flag, or the columns would shift.
  const bool runs =
      std::any_of(lines.begin(), lines.end(), [](const SeriesLine& l) { return !l.Run.empty(); });
  out += fmt::format("<div><h3>{}</h3>\n", esc(title));
  out +=
      "<table class=\"series\"><thead><tr><th>#</th><th class=\"t\">instrument</th><th "
      "class=\"t\">interval</th><th class=\"t\">strategy</th><th>threshold</th><th>trades</th>"
      "<th>win rate</th><th>realized ROI</th><th>max drawdown</th><th>drawdown in time</th>";
  if (runs) out += "<th class=\"t\">run</th>";
  out += "</tr></thead><tbody>\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const SeriesLine& l = lines[i];
    out += fmt::format(
        "<tr><td>{}</td><td class=\"t\">{}</td><td class=\"t\">{}</td><td class=\"t\">{}</td>"
        "<td>{}</td><td>{}</td><td>{}</td><td{}>{}</td><td>{}</td><td class=\"ddt\">{}</td>",
        i + 1, esc(l.InstID), esc(l.Interval), esc(l.Strategy), esc(l.Threshold), l.Trades,
        esc(l.WinRate), signClass(l.RealizedROI), esc(l.RealizedROI), esc(l.MaxDrawdown),
        esc(l.MaxDrawdownTime));
    if (runs) out += "<td class=\"t\">" + esc(l.Run) + "</td>";
    out += "</tr>\n";
  }
  out += "</tbody></table></div>\n";
}

constexpr std::size_t thresholdAt = static_cast<std::size_t>(Column::Threshold);

// Two thresholds of one strategy and interval that rank alike: every figure the same.
bool sameFigures(const RankRow& a, const RankRow& b) {
  // Compares the formatted texts, so two rows count as the same when a reader could not tell them
  // apart, even if the numbers behind them differ in later decimals.
  if (a.Strategy != b.Strategy || a.Interval != b.Interval) return false;
  for (std::size_t c = 0; c < columnCount; ++c) {
    if (c != thresholdAt && a.Shown[c] != b.Shown[c]) return false;
  }
  return true;
}

// Neighbouring rows with the same figures are folded into one that lists their thresholds. Rows
// beyond the shown limit are not drawn into a group, even if their figures match.
void rankingTable(std::string& out, const Section& sec, const RankOptions& opts) {
  const std::size_t shown = rankingRowsShown(sec, opts);
  // Looks for any pair of equal neighbours among the shown rows, which is exactly when the loop
  // below folds something and the closing note is needed.
  bool merged = false;
  for (std::size_t i = 1; i < shown; ++i)
    merged = merged || sameFigures(sec.Ranking[i - 1], sec.Ranking[i]);
  out += fmt::format("<p class=\"note\">{} combinations, ranked {}{}</p>\n", sec.Ranking.size(),
                     esc(rankingOrderText(opts)),
                     shown < sec.Ranking.size() ? fmt::format("; the first {}", shown) : "");
  out += "<div class=\"scroll\"><table class=\"ranking\"><thead><tr><th>rank</th>";
  for (std::size_t c = 0; c < columnCount; ++c) {
    const auto col = static_cast<Column>(c);
    const bool text = col == Column::Strategy || col == Column::Interval;
    out += fmt::format("<th{}>{}</th>", text ? " class=\"t\"" : "", columnName(col));
  }
  out += "</tr></thead><tbody>\n";
  for (std::size_t i = 0; i < shown;) {
    const RankRow& r = sec.Ranking[i];
    // j ends one past the group that starts at i. For equal rows at indices 2, 3 and 4, i is 2 and
    // j is 5, and the rank cell reads 3 to 5, counted from 1.
    std::size_t j = i + 1;
    while (j < shown && sameFigures(r, sec.Ranking[j])) ++j;
    std::string thresholds, keys;
    for (std::size_t k = i; k < j; ++k) {
      thresholds += (k > i ? ", " : "") + sec.Ranking[k].Shown[thresholdAt];
      keys += (k > i ? " " : "") + rowKey(sec.Ranking[k]);
    }
    // data-key names the first combination of the group; data-keys is added for a real group and
    // lists all of them, so a folded row can still be found under each of its keys.
    out += fmt::format("<tr data-key=\"{}\"{}><td>{}</td>", esc(rowKey(r)),
                       j > i + 1 ? " data-keys=\"" + esc(keys) + "\"" : std::string(),
                       j > i + 1 ? fmt::format("{}&#8211;{}", i + 1, j) : std::to_string(i + 1));
    for (std::size_t c = 0; c < columnCount; ++c) {
      const auto col = static_cast<Column>(c);
      std::string cls;
      if (col == Column::Strategy || col == Column::Interval) cls = " class=\"t\"";
      // These three are coloured by sign. They are never text columns, so replacing cls loses no
      // alignment class.
      if (col == Column::MeanROI || col == Column::MedianROI || col == Column::TotalROI) {
        cls = signClass(r.Shown[c]);
      }
      // Just the threshold cell differs within a group, so the first row's texts stand for all the
      // others.
      out += fmt::format("<td data-col=\"{}\"{}>{}</td>", columnName(col), cls,
                         esc(c == thresholdAt ? thresholds : r.Shown[c]));
    }
    out += "</tr>\n";
    i = j;
  }
  out += "</tbody></table></div>\n";
  if (merged) {
    out +=
        "<p class=\"note\">Thresholds of one strategy and interval with the very same figures "
        "(they took the same trades) share a row.</p>\n";
  }
}

// The number of failed series is written even when it is 0; the table follows only when there are
// groups to list.
void failures(std::string& out, const Section& sec) {
  out += fmt::format("<h3>Failed series: {}</h3>\n", sec.FailedSeries);
  if (sec.Failures.empty()) return;
  out +=
      "<table class=\"failures\"><thead><tr><th>count</th><th class=\"t\">error</th><th "
      "class=\"t\">examples</th></tr></thead><tbody>\n";
  for (const FailureGroup& f : sec.Failures) {
    std::string examples;
    // Escaped one by one, because the ellipsis added below is markup already: escaping the joined
    // text would show its code instead of the character.
    for (const std::string& e : f.Examples) examples += (examples.empty() ? "" : ", ") + esc(e);
    // Count covers the whole group while Examples may hold fewer, and the ellipsis tells the
    // reader that there are more.
    if (static_cast<std::size_t>(f.Count) > f.Examples.size()) examples += ", &#8230;";
    out += fmt::format("<tr><td>{}</td><td class=\"wrap\">{}</td><td class=\"t\">{}</td></tr>\n",
                       f.Count, esc(f.Error), examples);
  }
  out += "</tbody></table>\n";
}

// What the section's runs were run with, and which of them are not known to be complete.
void sectionNotes(std::string& out, const Report& r, const Section& sec) {
  if (!sec.Runs.empty()) {
    // The settings come from the section's first run and stand for the whole section. Runs holds
    // indices into r.Runs, not the runs themselves.
    out += "<p class=\"note\">" + esc(settingsText(r.Runs[sec.Runs.front()].Settings)) + "</p>\n";
  }
  if (!sec.MissingShards.empty()) {
    out += "<p class=\"note\"><strong>" + esc(missingShardsText(sec)) + "</strong></p>\n";
  }
  for (const std::size_t k : sec.Runs) {
    const RunHeader& h = r.Runs[k];
    if (h.State.Completeness == Completeness::Complete) continue;
    out += fmt::format("<p class=\"note\">{}: {} ({})</p>\n", esc(h.Name),
                       completenessText(h.State.Completeness), esc(h.State.Why));
  }
}

// Writes the exit reasons and the distribution of one section. Without trades it says which of two
// cases applies, no trade lines read at all or none belonging here, and returns before drawing.
void trades(std::string& out, const Report& r, const Section& sec) {
  out += "<h3>Exit reasons per strategy</h3>\n";
  if (sec.Trades.Count == 0) {
    out += r.TradesRead == 0 ? std::string("<p class=\"note\">no trade lines read</p>\n")
                             : fmt::format(
                                   "<p class=\"note\">none of the {} trade lines read is in this "
                                   "section</p>\n",
                                   r.TradesRead);
    return;
  }
  out += fmt::format(
      "<p class=\"note distinct\">{} distinct trades in {} trade lines: a trade that several "
      "thresholds of one series took (the same instrument, interval, strategy, entry and exit) "
      "counts once here and in the distribution below.</p>\n",
      sec.Trades.Count, sec.Trades.Lines);
  exitReasons(out, sec.Trades);
  out += "<h3>Distribution of trade results</h3>\n";
  histogram(out, sec.Trades.Histogram);
}

// Day numbers count from 1970-01-01, so a day times this value is its start in UTC milliseconds:
// day 1 starts at 86,400,000.
constexpr int64_t dayMs = 86'400'000;

std::string comboLabel(const RankRow& r) {
  return r.Strategy + " " + r.Shown[static_cast<std::size_t>(Column::Threshold)] + " " + r.Interval;
}

// The equity in time of the first combinations of the ranking and of the book of all, and their
// drawdown in time, in percent of one margin.
void equity(std::string& out, const Section& sec) {
  const TimeFigures& t = sec.Time;
  out += "<h3>Equity in time</h3>\n";
  if (t.Days == 0) {
    out += "<p class=\"note\">no day axis: the run has no window and no trades</p>\n";
    return;
  }
  // One curve with its legend row. The pointers lead into the section and are valid while it is.
  // Row is null for a book that is not a ranked combination, and the ratios in the legend then
  // read "-".
  struct Line {
    std::string Label;
    const std::vector<double>* Daily;
    const RankRow* Row;
    bool Dashed = false;
  };
  // The order of this list decides the colours: both charts and the legend index it from 0. With
  // five combinations and the book in front, the third buy-and-hold line is number 8 and reuses
  // the first colour, and its dashes tell the two apart.
  std::vector<Line> lines;
  for (const RankRow& r : sec.Ranking) {
    if (lines.size() == 5) break;
    lines.push_back({comboLabel(r), &r.Daily, &r});
  }
  lines.push_back(
      {fmt::format("equal-weight book of all {}", sec.Ranking.size()), &t.Book, nullptr});
  for (const TimeFigures::Hold& h : t.BuyAndHold) {
    lines.push_back({"buy and hold " + h.Interval, &h.Daily, nullptr, true});
  }
  std::vector<Curve> equities, drawdowns;
  std::vector<double> finals;
  for (const Line& l : lines) {
    // Both curves open with 0 at the start of the first day, and each day's figure then stands at
    // that day's end. The charts therefore have one point more than there are days.
    Curve e{l.Label, {t.FirstDay * dayMs}, {0}, l.Dashed};
    Curve d{l.Label, {t.FirstDay * dayMs}, {0}, l.Dashed};
    // Returns are added up and not compounded. As the peak starts at 0, a loss on the first day
    // already counts as drawdown. Daily returns of 0.02, -0.05 and 0.01 give an equity of 2, -3
    // and -2 percent and a drawdown of 0, -5 and -4.
    double sum = 0, peak = 0;
    for (std::size_t k = 0; k < l.Daily->size(); ++k) {
      sum += (*l.Daily)[k];
      peak = std::max(peak, sum);
      const int64_t end = (t.FirstDay + static_cast<int64_t>(k) + 1) * dayMs;
      e.Times.push_back(end);
      e.Values.push_back(sum * 100);
      d.Times.push_back(end);
      d.Values.push_back((sum - peak) * 100);
    }
    finals.push_back(sum * 100);
    equities.push_back(std::move(e));
    drawdowns.push_back(std::move(d));
  }
  out += fmt::format(
      "<p class=\"note\">Each combination as one book of its series with one margin each: a "
      "day's return is the sum of the realized ROI of the trades that exited on it, over the "
      "series, divided by their number; the first five of the ranking, and the equal-weight book "
      "of every combination. {} days from {}.</p>\n",
      t.Days, timeLabel(t.FirstDay * dayMs, false));
  if (t.HoldAsked) {
    out += fmt::format(
        "<p class=\"note\">Buy and hold: per interval, every series with a result row held long "
        "from the first day to the last, one margin each at leverage {}, without costs or "
        "funding, from the closes in the store.</p>\n",
        formatFixed(tradeLeverage, 0));
  }
  lineChart(out, equities, "equity", "equity in time", "equity (% of one margin)");
  out +=
      "<table class=\"legend\"><thead><tr><th class=\"t\">combination</th><th>equity at the "
      "end (%)</th><th>drawdown in time (%)</th><th>sharpe</th><th>dsr</th></tr></thead>"
      "<tbody>\n";
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const Line& l = lines[k];
    // Formatted before signClass sees it, so the colour agrees with the digits shown.
    const std::string final = formatFixed(finals[k], 2);
    const auto shown = [&](Column c) {
      return l.Row != nullptr ? esc(l.Row->Shown[static_cast<std::size_t>(c)]) : std::string("-");
    };
    out += fmt::format(
        "<tr><td class=\"t\"><span class=\"swatch\" style=\"background:{}\"></span>{}</td>"
        "<td{}>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
        l.Dashed ? fmt::format("repeating-linear-gradient(90deg, {0} 0 6px, transparent 6px 9px)",
                               palette[k % palette.size()])
                 : std::string(palette[k % palette.size()]),
        esc(l.Label), signClass(final), final,
        l.Row != nullptr ? shown(Column::MaxDrawdownTime)
                         : formatFixed(dailyFigures(*l.Daily).MaxDrawdown * 100, 2),
        shown(Column::Sharpe), shown(Column::DSR));
  }
  out += "</tbody></table>\n<h3>Drawdown in time</h3>\n";
  lineChart(out, drawdowns, "drawdown", "drawdown in time", "below the running maximum (%)");
}

// The equal-weight book of every combination, month by month.
void months(std::string& out, const Section& sec) {
  const TimeFigures& t = sec.Time;
  // Without a day axis there is no month to list; equity has already written the note about it.
  if (t.Days == 0) return;
  out +=
      "<h3>Month by month: the equal-weight book of all combinations</h3>\n<table "
      "class=\"months\"><thead><tr><th class=\"t\">month</th><th>days</th><th>return "
      "(%)</th><th>equity at its end (%)</th></tr></thead><tbody>\n";
  // Runs on across the months, whereas sum starts again at 0 for each of them.
  double equityAt = 0;
  for (int64_t d = 0; d < t.Days;) {
    const CivilDate first = civilFromDays(t.FirstDay + d);
    double sum = 0;
    int64_t n = 0;
    // Takes days until the month or the year changes. The first day always matches itself, so each
    // round uses up at least one day and the outer loop ends. Four days from 30 January give a row
    // of 2 days for January and one of 2 for February.
    for (; d < t.Days; ++d, ++n) {
      const CivilDate c = civilFromDays(t.FirstDay + d);
      // The year is compared as well, so that two equal months of different years could never fall
      // into one row.
      if (c.Month != first.Month || c.Year != first.Year) break;
      sum += t.Book[static_cast<std::size_t>(d)];
      equityAt += t.Book[static_cast<std::size_t>(d)];
    }
    const std::string r = formatFixed(sum * 100, 2), e = formatFixed(equityAt * 100, 2);
    out +=
        fmt::format("<tr><td class=\"t\">{}-{:02}</td><td>{}</td><td{}>{}</td><td{}>{}</td></tr>\n",
                    first.Year, first.Month, n, signClass(r), r, signClass(e), e);
  }
  out += "</tbody></table>\n";
}

// With -split: the first ten before the split, and how they fare from it on.
void split(std::string& out, const Section& sec) {
  const SplitFigures& s = sec.Split;
  if (!s.Asked) return;
  // A ratio that is not defined is stored as NaN and shown as a dash.
  const auto ratio = [](double x) { return std::isnan(x) ? std::string("-") : formatFixed(x, 2); };
  out += fmt::format(
      "<h3>Before and from {}</h3>\n<p class=\"note\">The first ten by Sharpe ratio on the days "
      "before the split, with their rank and ratio from its day on; Spearman's rank correlation "
      "of the two rankings: {}.</p>\n<table class=\"split\"><thead><tr><th>rank</th><th "
      "class=\"t\">combination</th><th>sharpe</th><th>rank after</th><th>sharpe after</th>"
      "</tr></thead><tbody>\n",
      esc(s.At), std::isnan(s.Spearman) ? std::string("not defined") : formatFixed(s.Spearman, 4));
  // Shows the rows as they come: order and number were settled when Top was filled. A RankAfter of
  // 0 or less stands for no rank and becomes a dash.
  for (const SplitRow& r : s.Top) {
    const Result<std::string> th = encodeNumber(r.Threshold);
    out += fmt::format(
        "<tr><td>{}</td><td class=\"t\">{} {} {}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
        r.RankBefore, esc(r.Strategy), th ? th.value() : "?", esc(r.Interval),
        ratio(r.SharpeBefore), r.RankAfter > 0 ? std::to_string(r.RankAfter) : "-",
        ratio(r.SharpeAfter));
  }
  out += "</tbody></table>\n";
}

// The histogram of the logits of the splits, with the PBO on it.
void overfitting(std::string& out, const Section& sec) {
  const TimeFigures& t = sec.Time;
  out += "<h3>Probability of backtest overfitting</h3>\n";
  // An undefined PBO is marked by NaN. The note gives the two numbers it depends on, so the reader
  // can see which one fell short.
  if (std::isnan(t.PBO)) {
    out += fmt::format(
        "<p class=\"note\">PBO: not defined; it needs at least 32 days and 2 combinations with a "
        "Sharpe ratio ({} days, {} combinations)</p>\n",
        t.Days, t.Combinations);
    return;
  }
  const std::string pbo = formatFixed(t.PBO, 4);
  out += fmt::format(
      "<p class=\"note\">The days cut into 16 blocks; for each of the 12,870 ways to take 8 of "
      "them in sample, the combination with the best Sharpe ratio in sample is ranked out of "
      "sample among all {}. PBO {} is the share of splits in which it ranks in the lower half "
      "(logit at most 0); median logit {}; it loses money out of sample in a share of {}.</p>\n",
      t.Combinations, pbo, formatFixed(t.MedianLogit, 4), formatFixed(t.LossShare, 4));
  // Needs a name of its own: HistogramText stores a view, and the string behind it has to live
  // until histogram has written it.
  const std::string caption = "PBO " + pbo;
  histogram(out, histogramOf(t.Logits),
            {"logits", "logits of the splits",
             "logit of the out-of-sample rank of the in-sample "
             "best",
             "splits", "splits", caption});
}

// Writes one section from top to bottom. The index becomes part of the id, which keeps the ids
// unique within the page.
void section(std::string& out, const Report& r, std::size_t index) {
  const Section& sec = r.Sections[index];
  // An empty title marks the merge of all runs. A title that covers several runs is written as it
  // is, and otherwise "Run " goes in front.
  out += fmt::format("<section id=\"section-{}\">\n<h2>{}</h2>\n", index,
                     sec.Title.empty()     ? std::string("All runs merged")
                     : sec.Runs.size() > 1 ? esc(sec.Title)
                                           : "Run " + esc(sec.Title));
  sectionNotes(out, r, sec);
  out += fmt::format(
      "<p class=\"note\">{} result rows, {} failed series, {} trade lines ({} distinct "
      "trades)</p>\n",
      sec.ResultRows, sec.FailedSeries, sec.Trades.Lines, sec.Trades.Count);
  // Everything in this block is built from ranking rows and is left out without them. Trades, the
  // ranking heading and the failures follow in either case, so a section in which all series
  // failed still shows why.
  if (!sec.Ranking.empty()) {
    out += "<div class=\"row\">\n";
    heatmap(out, sec, Column::TotalROI, "Total realized ROI (%)", true);
    heatmap(out, sec, Column::Sharpe, "Sharpe ratio (a year, in time)", true);
    out += "</div>\n";
    intervalHeatmaps(out, sec, Column::DSR, "Deflated Sharpe ratio");
    out += "<div class=\"row\">\n";
    seriesTable(out, "Best 10 series", sec.Best);
    seriesTable(out, "Worst 10 series", sec.Worst);
    out += "</div>\n";
    equity(out, sec);
    months(out, sec);
    overfitting(out, sec);
    split(out, sec);
  }
  trades(out, r, sec);
  out += "<h3>Ranking</h3>\n";
  if (sec.Ranking.empty()) {
    out += "<p class=\"note\">no result rows</p>\n";
  } else {
    rankingTable(out, sec, r.Options);
  }
  failures(out, sec);
  out += "</section>\n";
}

// An empty list means that nothing was recorded, so it is shown as unknown and not as a blank
// cell.
std::string listOrUnknown(const std::vector<std::string>& texts) {
  return texts.empty() ? "?" : joined(texts, ", ");
}

// A number that encodeNumber refuses is shown as "?", and the rest of the page is still written.
std::string shortest(double x) {
  const Result<std::string> t = encodeNumber(x);
  return t ? t.value() : "?";
}

// Three states in one int: below 0 unknown, 0 no, above 0 yes.
std::string yesNo(int v) { return v < 0 ? "?" : (v > 0 ? "yes" : "no"); }

// One table row for a run; its cells must stay in the order of the headings that header writes.
// The costs and the candle mode are shown as "?" unless the settings are known, so a default value
// is not mistaken for a recorded one.
void runRow(std::string& out, const RunHeader& h) {
  const RecordedSettings& s = h.Settings;
  const bool known = s.Known;
  const std::string_view state = completenessText(h.State.Completeness);
  // Colours the state red for an interrupted run. The leading space is needed, as the text is
  // added behind the class "t".
  const char* cls = h.State.Completeness == Completeness::Interrupted ? " neg" : "";
  out += fmt::format(
      "<tr data-run=\"{}\"><td class=\"t\">{}</td><td class=\"t{}\" title=\"{}\">{}</td>"
      "<td>{}</td><td>{}</td><td class=\"t\">{}</td><td class=\"t\">{}</td>",
      esc(h.Name), esc(h.Name), cls, esc(h.State.Why), state, known ? shortest(s.FeeBps) : "?",
      known ? shortest(s.SlippageBps) : "?", esc(known ? s.CandleMode : "?"), esc(windowText(s)));
  out += fmt::format(
      "<td class=\"t\">{}</td><td class=\"t\">{}</td><td class=\"t\">{}</td>"
      "<td class=\"t\">{}</td><td class=\"t\">{}</td><td>{}</td>",
      esc(listOrUnknown(s.Intervals)), esc(listOrUnknown(s.Strategies)), yesNo(s.Offline),
      esc(s.Store.empty() ? (s.Offline < 0 ? "?" : "none") : s.Store), esc(h.Shards),
      esc(h.Symbols));
  // Pairs what was kept with what was read, so a reader sees how much of each run entered the
  // report.
  out += fmt::format("<td>{} of {}</td><td>{}</td><td>{} of {}</td><td class=\"t\">{}</td></tr>\n",
                     h.Rows, h.RowsRead, h.Failed, h.Trades, h.TradesRead,
                     h.Kept ? "yes" : "no (dropped)");
}

// Writes the totals and the table of runs. Dropped runs are listed too, with a note in the last
// column.
void header(std::string& out, const Report& r) {
  out += fmt::format(
      "<p class=\"note\" id=\"counts\">read: {} {} from {} {}, {} rows, {} trade lines; kept: "
      "{} {}, {} rows, {} trade lines{}</p>\n",
      r.Runs.size(), r.Runs.size() == 1 ? "run" : "runs", r.Files.size(),
      r.Files.size() == 1 ? "file" : "files", r.RowsRead, r.TradesRead, r.RunsKept,
      r.RunsKept == 1 ? "run" : "runs", r.RowsKept, r.TradesKept,
      r.Sections.size() > 1 ? fmt::format(", ranked in {} sections", r.Sections.size()) : "");
  out +=
      "<div class=\"scroll\"><table class=\"runs\"><thead><tr><th class=\"t\">run</th><th "
      "class=\"t\">state</th>"
      "<th>fee bps</th><th>slippage bps</th><th class=\"t\">candle mode</th><th "
      "class=\"t\">window</th><th class=\"t\">intervals</th><th class=\"t\">strategies</th><th "
      "class=\"t\">offline</th><th class=\"t\">store</th><th class=\"t\">shard/shards</th>"
      "<th>symbols</th><th>rows kept</th><th>failed</th><th>trades kept</th><th "
      "class=\"t\">in the report</th></tr></thead><tbody>\n";
  for (const RunHeader& h : r.Runs) runRow(out, h);
  out +=
      "</tbody></table></div>\n<p class=\"note\">? where the run's manifest was not read: a "
      "summary "
      "records the costs, the candle mode and the look-back or window only. files: ";
  // At most 12 names are written out and the rest are counted: 15 files give 12 names and "and 3
  // more".
  const std::size_t listed = std::min<std::size_t>(r.Files.size(), 12);
  for (std::size_t i = 0; i < listed; ++i) out += (i > 0 ? ", " : "") + esc(r.Files[i]);
  if (listed < r.Files.size()) out += fmt::format(" and {} more", r.Files.size() - listed);
  out += "</p>\n";
}

// The sections of a merge side by side: their settings, the combinations tried, their PBO and
// the best deflated Sharpe ratio.
void comparison(std::string& out, const Report& r) {
  // With a single section there is nothing to compare, and its own block carries the same figures.
  if (r.Sections.size() < 2) return;
  out +=
      "<h2>Runs side by side</h2>\n<div class=\"scroll\"><table class=\"compare\"><thead><tr>"
      "<th class=\"t\">section</th><th class=\"t\">settings</th><th>days</th><th>combinations"
      "</th><th>PBO</th><th>median logit</th><th>best DSR</th><th class=\"t\">of</th>"
      "</tr></thead><tbody>\n";
  for (std::size_t k = 0; k < r.Sections.size(); ++k) {
    const Section& sec = r.Sections[k];
    const RankRow* best = nullptr;
    for (const RankRow& row : sec.Ranking) {
      // The null test must come before the comparison, which reads best. Rows with a NaN are
      // passed over, and because the comparison is strict, the row ranked higher wins a tie. If no
      // row has a ratio, best stays null and both cells show a dash.
      if (!std::isnan(row.DSR) && (best == nullptr || row.DSR > best->DSR)) best = &row;
    }
    const auto figure = [](double x) {
      return std::isnan(x) ? std::string("-") : formatFixed(x, 4);
    };
    out += fmt::format(
        "<tr data-section=\"{}\"><td class=\"t wrap\">{}</td>"
        "<td class=\"wrap\">{}</td><td>{}</td><td>{}</td><td class=\"pbo\">{}</td><td>{}</td>"
        "<td class=\"dsr\">{}</td><td class=\"t\">{}</td></tr>\n",
        k, esc(sec.Title.empty() ? "all runs" : sec.Title),
        esc(sec.Runs.empty() ? "" : settingsText(r.Runs[sec.Runs.front()].Settings)), sec.Time.Days,
        sec.Time.Combinations, figure(sec.Time.PBO), figure(sec.Time.MedianLogit),
        best != nullptr ? esc(best->Shown[static_cast<std::size_t>(Column::DSR)]) : "-",
        best != nullptr ? esc(comboLabel(*best)) : "-");
  }
  out += "</tbody></table></div>\n";
}

}  // namespace

// Works character by character in one pass, so the ampersands it adds are not escaped again.
// Calling it twice on a text would do that, turning "&lt;" into "&amp;lt;"; a text must be escaped
// once, where it enters the markup. Both kinds of quotes are replaced, so the result also fits
// into attribute values.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control characters other than tab and newline become the replacement character, since
        // HTML does not allow most of them. The cast matters: where char is signed, the bytes of a
        // UTF-8 sequence are negative and would all pass as below 0x20. With it they are copied
        // unchanged.
        if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n') || ch == 0x7F) {
          out += "&#xfffd;";
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// The order of the calls below is the order of the page. With no sections it writes a short note
// in their place, so the result is a complete page in any case.
std::string renderHTML(const Report& r) {
  std::string out;
  out.reserve(1 << 16);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta "
      "name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>vantrel "
      "report</title>\n<style>";
  // Inserted without escaping, because the quotes in the style sheet have to stay as they are.
  out += css;
  out += "</style>\n</head>\n<body>\n<header>\n<h1>vantrel report</h1>\n";
  header(out, r);
  out += "</header>\n";
  comparison(out, r);
  if (r.Sections.empty()) out += "<p class=\"note\">no records read</p>\n";
  for (std::size_t k = 0; k < r.Sections.size(); ++k) section(out, r, k);
  out += "<footer>vantrel-report</footer>\n</body>\n</html>\n";
  return out;
}

}  // namespace vantrel
