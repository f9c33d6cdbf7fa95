// The funding walk over scripted pages: where it ends, what span it proves, and its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "candles/candles.h"

namespace vantrel {
namespace {

// Each test hands walkFunding a prepared list of pages and then checks the history it returns. The
// pages are served strictly in order whatever cursor is asked, so the recorded cursors are what
// shows that the walk asked for the right ones. Times are written as whole hours and multiplied by
// this constant on the way in; hoursOf divides them back for comparison. The failure test uses the
// same script with errors among the pages and compares the messages.
constexpr int64_t hour = 3'600'000;

// Answers from a script, oldest settlement first in each page, and records the cursors asked.
class ScriptedFunding final : public FundingPages {
 public:
  explicit ScriptedFunding(std::deque<Result<FundingPage>> pages) : pages_(std::move(pages)) {}
  Result<FundingPage> fundingPage(std::string_view, std::optional<int64_t> after,
                                  int64_t limit) override {
    // Recorded before the script is checked, so a request past its end still shows up in the list.
    Afters.push_back(after);
    Limits.push_back(limit);
    // A walk that does not stop where the case expects gets this error instead of looping on.
    if (pages_.empty()) return errorf("asked once too often");
    Result<FundingPage> next = std::move(pages_.front());
    pages_.pop_front();
    return next;
  }
  std::vector<std::optional<int64_t>> Afters;
  std::vector<int64_t> Limits;

 private:
  std::deque<Result<FundingPage>> pages_;
};

// A page of settlements at the given hours, asked for at hour askedAt.
Result<FundingPage> page(std::vector<int64_t> hours, int64_t askedAt = 0) {
  FundingPage p;
  // The rate follows from the hour, so hour 8 carries 0.0008.
  for (const int64_t h : hours) p.Rates.push_back({h * hour, static_cast<double>(h) / 1e4});
  // Later pages in the cases leave this at 0, yet the expected end stays at the first page's hour:
  // the span's end comes from the first request alone.
  p.AskedAt = askedAt * hour;
  p.Requested = true;
  return p;
}

std::vector<int64_t> hoursOf(const FundingHistory& h) {
  std::vector<int64_t> out;
  // The division is exact because page() only makes whole hours.
  for (const FundingRate& r : h.Rates) out.push_back(r.Time / hour);
  return out;
}

TEST(WalkFunding, EndsAndProvesItsSpan) {
  struct Case {
    std::string Name;
    std::vector<Result<FundingPage>> Pages;
    int64_t FromHour, ListHour;  // ListHour -1: no listing time
    // The span in hours; WantFrom > WantTo for an empty history.
    int64_t WantFrom, WantTo;
    std::vector<int64_t> WantRates;
    std::vector<std::optional<int64_t>> WantAfters;
  };
  const std::optional<int64_t> none;
  // With the oldest settlement at hour 40, a listing at 33 or 32 lies 7 or 8 hours before it and
  // becomes the start; at 31 the gap is 9 hours, so the start falls back to 40. With no
  // settlements, a listing at 45 and a request at 50 give the span 45 to 50, while a listing at 20
  // gives none.
  const Case cases[] = {
      {"the first page reaches back past from",
       {page({8, 16, 24, 32}, 35)},
       10,
       -1,
       8,
       35,
       {8, 16, 24, 32},
       {none}},
      {"a settlement exactly at from ends the walk",
       {page({16, 24}, 30), page({8})},
       16,
       -1,
       16,
       30,
       {16, 24},
       {none}},
      {"a shorter page is a page: the walk goes on before its oldest",
       {page({40, 48}, 50), page({24, 32}), page({0, 8, 16})},
       10,
       -1,
       0,
       50,
       {0, 8, 16, 24, 32, 40, 48},
       {none, 40 * hour, 24 * hour}},
      {"an empty page ends the walk at the oldest settlement",
       {page({40, 48}, 50), page({})},
       10,
       -1,
       40,
       50,
       {40, 48},
       {none, 40 * hour}},
      {"listed within eight hours before the oldest: the listing proves the start",
       {page({40, 48}, 50), page({})},
       10,
       33,
       33,
       50,
       {40, 48},
       {none, 40 * hour}},
      {"listed exactly eight hours before the oldest",
       {page({40, 48}, 50), page({})},
       10,
       32,
       32,
       50,
       {40, 48},
       {none, 40 * hour}},
      {"listed longer ago: the history merely stops",
       {page({40, 48}, 50), page({})},
       10,
       31,
       40,
       50,
       {40, 48},
       {none, 40 * hour}},
      {"a listing after the oldest settlement proves nothing",
       {page({40, 48}, 50), page({})},
       10,
       41,
       40,
       50,
       {40, 48},
       {none, 40 * hour}},
      {"reaching from, the listing plays no part",
       {page({8, 16}, 20)},
       10,
       2,
       8,
       20,
       {8, 16},
       {none}},
      {"nothing settled yet since a listing hours ago", {page({}, 50)}, 10, 45, 45, 50, {}, {none}},
      {"no settlement and nothing to prove where history begins",
       {page({}, 50)},
       10,
       -1,
       1,
       0,
       {},
       {none}},
      {"no settlement long after the listing", {page({}, 50)}, 10, 20, 1, 0, {}, {none}},
      {"what settled after the first request was asked is left out",
       {page({8, 16, 24}, 20)},
       10,
       -1,
       8,
       20,
       {8, 16},
       {none}},
      {"a repeated time within a page keeps the first",
       {page({8, 16, 16, 24}, 30)},
       10,
       -1,
       8,
       30,
       {8, 16, 24},
       {none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The script is copied from the case, since serving a page moves it out of the queue.
    ScriptedFunding pages({c.Pages.begin(), c.Pages.end()});
    Result<FundingHistory> got = walkFunding(pages, "X-USDT-SWAP", c.FromHour * hour,
                                             c.ListHour < 0 ? 0 : c.ListHour * hour);
    ASSERT_TRUE(got) << got.error().Message;
    const FundingHistory& h = got.value();
    // For an empty history only the order of the bounds is checked, not their values.
    if (c.WantFrom > c.WantTo) {
      EXPECT_LT(h.To, h.From);
    } else {
      EXPECT_EQ(h.From, c.WantFrom * hour);
      EXPECT_EQ(h.To, c.WantTo * hour);
    }
    EXPECT_EQ(hoursOf(h), c.WantRates);
    EXPECT_EQ(pages.Afters, c.WantAfters);
    // Every request must pass 0 as its limit; the parentheses build one zero per expected cursor.
    EXPECT_EQ(pages.Limits, std::vector<int64_t>(c.WantAfters.size(), 0));
  }
}

TEST(WalkFunding, KeepsTheRatesAsGiven) {
  FundingPage p;
  p.Rates = {{8 * hour, -0.00075}, {16 * hour, 0.0001}, {24 * hour, -0.0}};
  p.AskedAt = 25 * hour;
  ScriptedFunding pages({p});
  // From equals the oldest settlement, so the single page is enough to end the walk.
  Result<FundingHistory> got = walkFunding(pages, "X", 8 * hour, 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got.value().Rates.size(), 3u);
  EXPECT_EQ(got.value().Rates[0].Rate, -0.00075);
  EXPECT_EQ(got.value().Rates[1].Rate, 0.0001);
  // Negative zero compares equal to zero, so only the sign bit shows that it was kept.
  EXPECT_TRUE(std::signbit(got.value().Rates[2].Rate));
}

TEST(WalkFunding, FailsRatherThanProveLess) {
  struct Case {
    std::string Name;
    std::vector<Result<FundingPage>> Pages;
    std::string Want;
  };
  // In the last case the cursor is hour 40, which is 144000000 ms, and the second page's oldest
  // settlement is again hour 40, so the walk has made no progress and must fail.
  const Case cases[] = {
      {"the first request fails",
       {errorf("okx code=50011 msg=Too Many Requests")},
       "okx code=50011 msg=Too Many Requests"},
      {"a later request fails: nothing fetched before is kept",
       {page({40, 48}, 50), errorf("GET x: timed out")},
       "GET x: timed out"},
      {"a page that does not go back past the cursor",
       {page({40, 48}, 50), page({40, 44})},
       "funding history of X-USDT-SWAP does not go back before 144000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedFunding pages({c.Pages.begin(), c.Pages.end()});
    // Starting from hour 0 keeps a first page that ends at hour 40 from being enough, so the
    // second, failing answer is reached.
    Result<FundingHistory> got = walkFunding(pages, "X-USDT-SWAP", 0, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.Want);
  }
}

}  // namespace
}  // namespace vantrel
