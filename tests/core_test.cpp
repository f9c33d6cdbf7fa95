// Rounding halves away from zero, clamping and saturation, and the catalogue's kinds.
#include "core/core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/flags.h"

namespace vantrel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Round, HalvesGoAwayFromZeroAndAwkwardValuesStayExact) {
  struct Case {
    double (*Fn)(double);
    double In, Want;
  };
  const Case cases[] = {
      {round2, 0.49999999999999994, 0.5},
      {round2, 0.004999999999999999, 0.0},  // x*100 = 0.49999999999999994; x*100+0.5 would give 1
      {round2, 0.005, 0.01},                // 0.005*100 rounds up to exactly 0.5
      {round2, 2.675, 2.68},                // stored below the half, but x*100 is exactly 267.5
      {round2, 1.005, 1.0},                 // 1.005*100 = 100.49999999999999
      {round2, -0.125, -0.13},
      {round2, 0.125, 0.13},
      {round2, -2.5, -2.5},
      {round2, 14.95, 14.95},
      {round4, 0.66666666, 0.6667},
      {round4, 1.23456, 1.2346},
      {round4, -0.00005, -0.0001},
      {round6, 0.0000025, 0.000003},
      {roundPrice, 102.04081632653062, 102.04081633},
      {roundPrice, 0.00000123, 0.00000123},
      {round2, 9007199254740993.0, 9007199254740992.0},  // beyond 2^53: already whole
      {round2, 1e300, 1e300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(c.Fn(c.In), c.Want);
  }
}

TEST(Round, KeepsSignOfZeroNaNAndInfinity) {
  EXPECT_TRUE(std::signbit(round2(-0.001)));
  EXPECT_EQ(round2(-0.001), 0.0);
  EXPECT_TRUE(std::signbit(round6(-0.0000003)));
  EXPECT_FALSE(std::signbit(round2(0.001)));
  EXPECT_TRUE(std::isnan(round4(std::nan(""))));
  EXPECT_EQ(round2(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(round2(-std::numeric_limits<double>::infinity()),
            -std::numeric_limits<double>::infinity());
}

TEST(Clamp, BoundsAndNaN) {
  EXPECT_EQ(clamp(-1, 0, 1), 0);
  EXPECT_EQ(clamp(2, 0, 1), 1);
  EXPECT_EQ(clamp(0.5, 0, 1), 0.5);
  EXPECT_TRUE(std::isnan(clamp(std::nan(""), 0, 1)));
}

TEST(Saturating, HoldsAtTheLimits) {
  EXPECT_EQ(saturatingMul(kMax, 1440), kMax);
  EXPECT_EQ(saturatingMul(kMin, 1440), kMin);
  EXPECT_EQ(saturatingMul(-3, kMax), kMin);
  EXPECT_EQ(saturatingMul(kMin, -1), kMax);
  EXPECT_EQ(saturatingMul(300, 240), 72000);
  EXPECT_EQ(saturatingSub(0, kMin), kMax);
  EXPECT_EQ(saturatingSub(kMin, 1), kMin);
  EXPECT_EQ(saturatingSub(5, 7), -2);
  EXPECT_EQ(saturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(saturatingAdd(kMin, -1), kMin);
}

TEST(Errorf, FormatsLikePrintf) {
  EXPECT_EQ(errorf("candles too few: %d", 25).Message, "candles too few: 25");
  EXPECT_EQ(errorf("unknown %s: %s", "interval", "4h").Message, "unknown interval: 4h");
  EXPECT_EQ(errorf("%s", "").Message, "");
}

// Every day a std::chrono date can name maps to the same date and back; beyond that range the
// eras simply repeat, so far-off days still give whole dates.
TEST(CivilDate, AgreesWithTheStandardCalendarAndRoundTrips) {
  using namespace std::chrono;
  const int64_t first = sys_days{year{-32767} / January / 1}.time_since_epoch().count();
  const int64_t last = sys_days{year{32767} / December / 31}.time_since_epoch().count();
  for (int64_t d = first; d <= last; d += (d > -800'000 && d < 800'000) ? 1 : 97) {
    const year_month_day want{sys_days{days{d}}};
    const CivilDate got = civilFromDays(d);
    ASSERT_EQ(got.Year, int{want.year()}) << d;
    ASSERT_EQ(got.Month, unsigned{want.month()}) << d;
    ASSERT_EQ(got.Day, unsigned{want.day()}) << d;
    ASSERT_EQ(daysFromCivil(got), d);
  }
  for (const int64_t d : {int64_t{1} << 47, -(int64_t{1} << 47)}) {
    const CivilDate c = civilFromDays(d);
    EXPECT_EQ(daysFromCivil(c), d);
    EXPECT_GE(c.Month, 1u);
    EXPECT_LE(c.Day, 31u);
  }
}

// Texts from outside shown on a terminal or inside quotes.
TEST(EscapeBytes, EscapesWhatEachUseAsksFor) {
  struct Case {
    std::string In;
    ByteEscapes How;
    std::string Want;
  };
  const std::string mixed = "a\"\\\n\r\t\x01\x7f\xc3\xa9";
  const Case cases[] = {
      {mixed, {}, "a\"\\\\x0a\\x0d\\x09\\x01\\x7f\xc3\xa9"},
      {mixed, {.Quotes = true}, "a\\\"\\\\\\x0a\\x0d\\x09\\x01\\x7f\xc3\xa9"},
      {mixed, {.KeepLineFeeds = true}, "a\"\\\n\\x0d\\x09\\x01\\x7f\xc3\xa9"},
      {mixed,
       {.Quotes = true, .ShortForms = true, .NonASCII = true},
       "a\\\"\\\\\\n\\r\\t\\x01\\x7f\\xc3\\xa9"},
      {std::string("\0", 1), {}, "\\x00"},
      {"", {.Quotes = true}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeBytes(c.In, c.How), c.Want) << c.In;
}

// What each program then does with a flag: its name, a value after '=' (possibly empty), or the
// next argument; "-" alone and words are no flags, and "--" alone is one without a name.
TEST(FlagArg, SplitsNameAndValue) {
  struct Case {
    std::string_view Arg;
    bool Flag;
    std::string_view Name;
    std::optional<std::string_view> Value;
    bool TwoDashes;
  };
  const Case cases[] = {
      {"-out", true, "out", std::nullopt, false},
      {"--out", true, "out", std::nullopt, true},
      {"-out=a=b", true, "out", "a=b", false},
      {"--out=", true, "out", "", true},
      {"-=x", true, "", "x", false},
      {"--", true, "", std::nullopt, true},
      {"---out", true, "-out", std::nullopt, true},
      {"-", false, "", std::nullopt, false},
      {"out", false, "", std::nullopt, false},
      {"", false, "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Arg);
    const std::optional<FlagArg> got = flagArg(c.Arg);
    ASSERT_EQ(got.has_value(), c.Flag);
    if (!got) continue;
    EXPECT_EQ(got->Name, c.Name);
    EXPECT_EQ(got->Value, c.Value);
    EXPECT_EQ(got->TwoDashes, c.TwoDashes);
  }
  const std::vector<std::string> args = {"-a=1", "-b", "2", "-c"};
  size_t i = 0;
  EXPECT_EQ(flagValue(*flagArg(args[i]), args, i), "1");
  EXPECT_EQ(i, 0u);
  i = 1;
  EXPECT_EQ(flagValue(*flagArg(args[i]), args, i), "2");
  EXPECT_EQ(i, 2u);
  i = 3;
  EXPECT_EQ(flagValue(*flagArg(args[i]), args, i), std::nullopt);
  EXPECT_EQ(i, 3u);
}

// An empty item still takes its separators, so that the list keeps its length.
TEST(Joined, PutsTheSeparatorBetweenEachTwo) {
  using Strings = std::vector<std::string>;
  const std::tuple<Strings, std::string_view, std::string_view> cases[] = {
      {{}, ", ", ""},           {{"a"}, ", ", "a"},     {{"a", "b", "c"}, ", ", "a, b, c"},
      {{"", "b"}, ", ", ", b"}, {{"a", ""}, "/", "a/"}, {{"usr", "lib"}, "/", "usr/lib"},
  };
  for (const auto& [items, separator, want] : cases) EXPECT_EQ(joined(items, separator), want);
}

// Each length's first and last code point, and every code point reads back as one character of
// the length it was written with.
TEST(AppendUTF8, WritesWhatTheReaderTakesBack) {
  const std::pair<uint32_t, std::string_view> cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFD, "\xef\xbf\xbd"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [cp, want] : cases) {
    std::string got = "x";
    appendUTF8(got, cp);
    EXPECT_EQ(got, "x" + std::string(want)) << cp;
  }
  for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp == 0xD800) cp = 0xE000;
    std::string got;
    appendUTF8(got, cp);
    ASSERT_EQ(utf8SequenceLength(got, 0), got.size()) << cp;
  }
}

// Every side and exit reason reads back from its record text; any other text, a different case
// or a padded one included, names none.
TEST(Catalogue, KindsAndTheirTextsGoBothWays) {
  for (const SideSpec& s : sideCatalogue) EXPECT_EQ(sideByText(sideText(s.Id)), s.Id);
  for (const ExitReasonSpec& r : exitReasonCatalogue) {
    EXPECT_EQ(exitReasonByText(exitReasonSpec(r.Id).Text), r.Id);
    EXPECT_EQ(exitReasonNames[static_cast<size_t>(r.Id)], r.Text);
  }
  for (const std::string_view other : {"", "long", "LONG ", "manual", "tp_full\n", "stop"}) {
    EXPECT_FALSE(sideByText(other)) << other;
    EXPECT_FALSE(exitReasonByText(other)) << other;
  }
}

}  // namespace
}  // namespace vantrel
