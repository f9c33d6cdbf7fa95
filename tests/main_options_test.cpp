// The command line: syntax, number forms, errors, the base URL and the usage listing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "main/options.h"
#include "tests/support/time_texts.h"

namespace vantrel {
namespace {

using Outcome = ParsedOptions::Outcome;

// Arguments come without the program name in front. A braced list at the call becomes the vector,
// so `parse({})` is a command line with no arguments at all.
ParsedOptions parse(const std::vector<std::string>& args) { return parseOptions(args); }

// The brackets keep empty arguments and spaces visible in a failure trace: `{"-out", ""}` prints
// as `[-out][]`, which differs from a lone `[-out]`.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

// Pins the values a run gets when nothing is asked for. A default changed in the parser has to
// change here, and in the usage listing at the end if it is shown there.
TEST(ParseOptions, NoArgumentsKeepEveryDefault) {
  const ParsedOptions got = parse({});
  ASSERT_EQ(got.What, Outcome::Run);
  const Options& o = got.Options;
  EXPECT_EQ(o.Shard, 0);
  EXPECT_EQ(o.Shards, 1);
  EXPECT_EQ(o.Out, "vantrel.jsonl");
  EXPECT_EQ(o.TradesOut, "");
  EXPECT_EQ(o.MaxSymbols, 0);
  EXPECT_EQ(o.CandleMode, "recent");
  EXPECT_EQ(o.HistoryDays, 30);
  EXPECT_EQ(o.PageLimit, 300);
  EXPECT_EQ(o.MaxPages, 0);
  EXPECT_EQ(o.MinCandles, 80);
  EXPECT_EQ(o.Intervals, "");
  EXPECT_EQ(o.Strategies, "");
  // A cost list defaults to one element, zero, and not to an empty list. Class template argument
  // deduction makes `std::vector{0.0}` a vector of double.
  EXPECT_EQ(o.FeeBps, std::vector{0.0});
  EXPECT_EQ(o.SlippageBps, std::vector{0.0});
  // The outer parentheses are needed: EXPECT_EQ is a macro, and braces do not stop the
  // preprocessor from splitting its arguments at the commas. The one-element lists above have no
  // comma and do without.
  EXPECT_EQ(o.Thresholds, (std::vector{0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.40, 0.50}));
  EXPECT_EQ(o.BaseURL, "https://www.okx.com");
}

TEST(ParseOptions, SyntaxFormsAndWhereParsingStops) {
  // Both fields are checked for each row, so a value that lands in the wrong option, or an option
  // wrongly read after parsing has stopped, shows up in one of them.
  struct Case {
    std::vector<std::string> Args;
    int64_t Shard;
    std::string Out;
  };
  // One dash or two mean the same, and a value may follow "=" or be the next argument. Parsing
  // stops at the first argument in option position that is no option, here "run", "x", "-" or
  // "--": with `-shard 1 run -shard 2` the second -shard is left over and Shard stays 1. "--"
  // directly after -out is no such stop, because -out has already claimed it as its value.
  const Case cases[] = {
      {{"-shard", "3"}, 3, "vantrel.jsonl"},
      {{"--shard", "3"}, 3, "vantrel.jsonl"},
      {{"-shard=3"}, 3, "vantrel.jsonl"},
      {{"--shard=3", "-out=x.jsonl"}, 3, "x.jsonl"},
      {{"-out=a=b"}, 0, "a=b"},                // split at the first "="
      {{"-out="}, 0, ""},                      // an empty value after "=" is a value
      {{"-out", "-shard", "2"}, 0, "-shard"},  // the next argument is the value, dash or not
      {{"-out", "--"}, 0, "--"},
      {{"-out", ""}, 0, ""},
      {{"-shard", "1", "-shard=2"}, 2, "vantrel.jsonl"},  // the last one wins
      {{"-shard", "1", "run", "-shard", "2"}, 1, "vantrel.jsonl"},
      {{"-shard", "1", "-", "-shard", "2"}, 1, "vantrel.jsonl"},
      {{"-shard", "1", "--", "-shard", "2"}, 1, "vantrel.jsonl"},
      {{"--", "-no-such-flag"}, 0, "vantrel.jsonl"},  // left over, so never looked at
      {{"x", "-h"}, 0, "vantrel.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.Args));
    const ParsedOptions got = parse(c.Args);
    // ASSERT leaves the whole test function, so after a row that is refused the rows below it are
    // not tried. The parser's message is printed to say why.
    ASSERT_EQ(got.What, Outcome::Run) << got.Message;
    EXPECT_EQ(got.Options.Shard, c.Shard);
    EXPECT_EQ(got.Options.Out, c.Out);
  }
}

// The values differ from the defaults and from one another, so two options wired to each other's
// fields cannot pass. Give an option added here a value that no other option uses.
TEST(ParseOptions, EveryOptionReachesItsField) {
  const ParsedOptions got = parse(
      {"-shard=1", "-shards=2", "-out=o", "-trades-out=t", "-max-symbols=3", "-candle-mode=history",
       "-history-days=4", "-page-limit=5", "-max-pages=6", "-min-candles=7", "-intervals=1m",
       "-strategies=s", "-fee-bps=0.5", "-slippage-bps=0.25", "-base-url=http://127.0.0.1:8080"});
  ASSERT_EQ(got.What, Outcome::Run) << got.Message;
  const Options& o = got.Options;
  EXPECT_EQ(o.Shard, 1);
  EXPECT_EQ(o.Shards, 2);
  EXPECT_EQ(o.Out, "o");
  EXPECT_EQ(o.TradesOut, "t");
  EXPECT_EQ(o.MaxSymbols, 3);
  EXPECT_EQ(o.CandleMode, "history");
  EXPECT_EQ(o.HistoryDays, 4);
  EXPECT_EQ(o.PageLimit, 5);
  EXPECT_EQ(o.MaxPages, 6);
  EXPECT_EQ(o.MinCandles, 7);
  EXPECT_EQ(o.Intervals, "1m");
  EXPECT_EQ(o.Strategies, "s");
  EXPECT_EQ(o.FeeBps, std::vector{0.5});
  EXPECT_EQ(o.SlippageBps, std::vector{0.25});
  EXPECT_EQ(o.BaseURL, "http://127.0.0.1:8080");
}

// Arguments are read from left to right and the first one that settles the outcome wins: `-shard 1
// -h -no-such-flag` is a request for help, since the unknown option is never reached. The reverse
// order, `-foo -h`, is an error in the test of error messages below. A value attached to -help is
// ignored.
TEST(ParseOptions, HelpWhereverParsingReachesIt) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=x"}, {"-shard", "1", "-h", "-no-such-flag"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    EXPECT_EQ(parse(args).What, Outcome::Help);
  }
  // The first row spells out its type because the loop deduces the element type from the braced
  // list, and a nested pair of braces alone gives it nothing to deduce from.
  for (const auto& args : {std::vector<std::string>{"-version"}, {"--version", "-no-such-flag"}}) {
    SCOPED_TRACE(joined(args));
    EXPECT_EQ(parse(args).What, Outcome::Version);
  }
}

// The texts are compared in full, since they are what the user sees. An option is named with a
// single dash however it was typed, so `--foo=1` is reported as -foo; only an argument with bad
// syntax is repeated whole.
TEST(ParseOptions, ErrorsNameTheOption) {
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  };
  // Control characters are written as \x and two hex digits, so a message stays on one line and
  // cannot steer a terminal. In the fourth row the text `\x0ab` is the line feed followed by the
  // name's own letter b. Inside a quoted value, quotes and backslashes get a backslash as well.
  // The number refused for -shards is 2^63, one above the largest int64_t. The last two rows hold
  // options that are valid one by one and refused for how they are combined.
  const Case cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"--foo=1"}, "flag provided but not defined: -foo"},
      {{"-Shard", "1"}, "flag provided but not defined: -Shard"},
      {{"-a\nb\x1b[2J"}, "flag provided but not defined: -a\\x0ab\\x1b[2J"},
      {{"-shard", "1", "-foo", "-h"}, "flag provided but not defined: -foo"},
      {{"-out"}, "flag needs an argument: -out"},
      {{"-shard", "1", "--fee-bps"}, "flag needs an argument: -fee-bps"},
      {{"-shard=abc"}, "invalid value \"abc\" for flag -shard: parse error"},
      {{"-shards", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -shards: value out of range"},
      {{"-fee-bps", "1e400"}, "invalid value \"1e400\" for flag -fee-bps: value out of range"},
      {{"-slippage-bps", "abc"}, "invalid value \"abc\" for flag -slippage-bps: parse error"},
      {{"-shard", "1\"\n\\"}, "invalid value \"1\\\"\\x0a\\\\\" for flag -shard: parse error"},
      {{"---shard=1"}, "bad flag syntax: ---shard=1"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-download"}, "-download needs -store"},
      {{"-download", "-offline", "-store", "s.db"},
       "-download fetches what -offline would not: give one of them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.Args));
    const ParsedOptions got = parse(c.Args);
    // EXPECT rather than ASSERT: the message is still compared when the outcome is wrong, and the
    // remaining rows still run.
    EXPECT_EQ(got.What, Outcome::Invalid);
    EXPECT_EQ(got.Message, c.Message);
  }
}

TEST(ParseOptions, IntegerForms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Accepted rows give two members and leave Why to its default; a refused row must give all
  // three, because Why is the tail of the expected message.
  struct Case {
    std::string In;
    std::optional<int64_t> Want;  // nullopt: refused
    std::string Why = "";         // for a refusal: "parse error" or "value out of range"
  };
  // The prefix picks the base: 0x is 16, 0o or a bare leading 0 is 8, 0b is 2. So "017" is 1*8 + 7
  // = 15, while "08" is a parse error because 8 is no octal digit. The sign stands before the
  // prefix: "-0x10" is -16 and "0x-1" is refused. The range is not symmetric: 0x8000000000000000
  // is 2^63 and too large, but the same digits after a minus are exactly the smallest int64_t. A
  // check of the magnitude that ignores the sign would lose that value.
  const Case cases[] = {
      {"42", 42},
      {"+5", 5},
      {"-7", -7},
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"-017", -15},
      {"0b101", 5},
      {"0B101", 5},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"-0b1000000000000000000000000000000000000000000000000000000000000000", kMin},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"0x8000000000000000", std::nullopt, "value out of range"},
      {"99999999999999999999999", std::nullopt, "value out of range"},
      {"", std::nullopt, "parse error"},
      {"-", std::nullopt, "parse error"},
      {"1.5", std::nullopt, "parse error"},
      {"1e3", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"0b", std::nullopt, "parse error"},
      {"08", std::nullopt, "parse error"},
      {"0b102", std::nullopt, "parse error"},
      {"0x1G", std::nullopt, "parse error"},
      {"0x-1", std::nullopt, "parse error"},
      {"+-1", std::nullopt, "parse error"},
      {"1_000", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"1 ", std::nullopt, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    // The number is passed as an argument of its own, so "-7" and "-" also prove that a leading
    // dash does not turn a value into an option. No narrower range is applied at this point:
    // negative numbers and both int64_t limits come back unchanged.
    const ParsedOptions got = parse({"-page-limit", c.In});
    // Tests whether an expectation is present, not its value: "0" has the expectation 0 and still
    // takes the accepting branch.
    if (c.Want) {
      ASSERT_EQ(got.What, Outcome::Run) << got.Message;
      EXPECT_EQ(got.Options.PageLimit, *c.Want);
    } else {
      EXPECT_EQ(got.What, Outcome::Invalid);
      EXPECT_EQ(got.Message, "invalid value \"" + c.In + "\" for flag -page-limit: " + c.Why);
    }
  }
}

// Uses -fee-bps as the option under test. It is a list option, so each accepted number arrives as
// a list of one.
TEST(ParseOptions, FloatForms) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string In;
    std::optional<double> Want;  // nullopt: refused
    std::string Why = "";
  };
  // Overflow and underflow are treated differently: too large is an error, too small becomes a
  // zero that keeps its sign. What counts is the whole number and not the exponent alone:
  // "0.001e312" is 1e309, above the largest double of about 1.8e308, and "1000e-330" is 1e-327,
  // which rounds to 0. A zero with a huge exponent is still 0. Infinity and NaN are taken in
  // several spellings, but a signed or tagged nan and hexadecimal floats are refused.
  const Case cases[] = {
      {"1.23456", 1.23456},
      {"-2", -2.0},
      {"+1.5", 1.5},
      {"1e-3", 0.001},
      {"1E+2", 100.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-0", -0.0},
      {"0.1", 0.1},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1e-400", 0.0},  // too small for a double: zero, as rounding gives
      {"-1e-400", -0.0},
      {"1000e-330", 0.0},
      {"0e999999999999999999999", 0.0},
      {"Inf", kInf},
      {"+Inf", kInf},
      {"-inf", -kInf},
      {"INFINITY", kInf},
      {"-Infinity", -kInf},
      {"NaN", kNaN},
      {"nan", kNaN},
      {"1e400", std::nullopt, "value out of range"},
      {"-1e400", std::nullopt, "value out of range"},
      {"1e99999999999999999999", std::nullopt, "value out of range"},
      {"0.001e312", std::nullopt, "value out of range"},
      {"abc", std::nullopt, "parse error"},
      {"", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"1 ", std::nullopt, "parse error"},
      {".", std::nullopt, "parse error"},
      {"1e", std::nullopt, "parse error"},
      {"e5", std::nullopt, "parse error"},
      {"1.5.2", std::nullopt, "parse error"},
      {"1_0", std::nullopt, "parse error"},
      {"infin", std::nullopt, "parse error"},
      {"-nan", std::nullopt, "parse error"},
      {"nan(1)", std::nullopt, "parse error"},
      {"0x1p-2", std::nullopt, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    const ParsedOptions got = parse({"-fee-bps", c.In});
    if (!c.Want) {
      EXPECT_EQ(got.What, Outcome::Invalid);
      // A value without a comma is reported as a whole. The "item" part of the message appears
      // only when a list has more than one item, as the next test shows.
      EXPECT_EQ(got.Message, "invalid value \"" + c.In + "\" for flag -fee-bps: " + c.Why);
      continue;
    }
    ASSERT_EQ(got.What, Outcome::Run) << got.Message;
    // Stops the test before the index below could read past the end of an empty list.
    ASSERT_EQ(got.Options.FeeBps.size(), 1u);
    const double v = got.Options.FeeBps[0];
    // NaN is unequal to everything, itself included, so EXPECT_EQ would fail even on the right
    // result.
    if (std::isnan(*c.Want)) {
      EXPECT_TRUE(std::isnan(v)) << v;
    } else {
      EXPECT_EQ(v, *c.Want);
      // -0.0 == 0.0 holds, so the comparison above cannot tell the two apart. Only the sign bit
      // shows that "-0" and "-1e-400" kept their minus.
      EXPECT_EQ(std::signbit(v), std::signbit(*c.Want));
    }
  }
}

// The three list options: items between commas read as one float each, in the order given,
// repeats dropped bit for bit; a bad item is named with the whole value.
TEST(ParseOptions, ListsOfCostsAndThresholds) {
  // Flag is written without its dash, which the loop adds both to the argument and to the expected
  // message.
  struct Case {
    std::string Flag, In;
    std::vector<double> Want;
    std::string Why;  // the error after "for flag -x: ", when refused
  };
  // Repeats are judged on the parsed numbers, not their text: in "5,2,5,5.0,2" the item 5.0 is the
  // same double as 5, which leaves {5, 2}. Spaces are not trimmed, and a comma at either end makes
  // an empty item, which is an error. "0.1;0.2" has no comma and so fails as one value, with no
  // item named. Costs may be infinite; thresholds must be finite.
  const Case cases[] = {
      {"fee-bps", "0,2,5,10,20", {0, 2, 5, 10, 20}, ""},
      {"slippage-bps", "-1,1e-3,Inf", {-1, 0.001, std::numeric_limits<double>::infinity()}, ""},
      {"fee-bps", "5,2,5,5.0,2", {5, 2}, ""},
      {"fee-bps", "0,-0", {0, -0.0}, ""},  // two values: -0 prints as such in the summary
      {"thresholds", "0.5,0.1", {0.5, 0.1}, ""},
      {"thresholds", "0.25", {0.25}, ""},
      {"fee-bps", "5,x", {}, "item \"x\": parse error"},
      {"fee-bps", "5,", {}, "item \"\": parse error"},
      {"fee-bps", ",5", {}, "item \"\": parse error"},
      {"fee-bps", "5, 2", {}, "item \" 2\": parse error"},
      {"slippage-bps", "1,1e400", {}, "item \"1e400\": value out of range"},
      {"thresholds", "", {}, "parse error"},
      {"thresholds", "0.1;0.2", {}, "parse error"},
      {"thresholds", "nan", {}, "want a finite number"},
      {"thresholds", "0.1,-inf", {}, "item \"-inf\": want a finite number"},
      {"thresholds", "-1,7", {-1, 7}, ""},  // taking every candidate, and none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Flag + " " + c.In);
    const ParsedOptions got = parse({"-" + c.Flag, c.In});
    // Why decides whether a row is a refusal. Want cannot, as a refused row merely leaves it
    // empty.
    if (!c.Why.empty()) {
      EXPECT_EQ(got.What, Outcome::Invalid);
      EXPECT_EQ(got.Message, "invalid value \"" + c.In + "\" for flag -" + c.Flag + ": " + c.Why);
      continue;
    }
    ASSERT_EQ(got.What, Outcome::Run) << got.Message;
    const Options& o = got.Options;
    // Both conditionals choose between lvalues of one type, so `v` refers to the list inside `got`
    // and nothing is copied. A Flag other than the two named here is read from Thresholds, so a
    // further list option needs a branch of its own.
    const std::vector<double>& v = c.Flag == "fee-bps"        ? o.FeeBps
                                   : c.Flag == "slippage-bps" ? o.SlippageBps
                                                              : o.Thresholds;
    // The loop indexes Want by the positions of `v`, so unequal sizes have to end the test first.
    ASSERT_EQ(v.size(), c.Want.size());
    for (size_t k = 0; k < v.size(); ++k) {
      EXPECT_EQ(v[k], c.Want[k]);
      EXPECT_EQ(std::signbit(v[k]), std::signbit(c.Want[k]));
    }
  }
  // The pairs: fees outside, slippages inside.
  const ParsedOptions both = parse({"-fee-bps", "0,5", "-slippage-bps", "1,2,3"});
  ASSERT_EQ(both.What, Outcome::Run);
  std::vector<std::pair<double, double>> pairs;
  for (const CostConfig& p : costPairs(both.Options)) pairs.emplace_back(p.FeeBps, p.SlippageBps);
  EXPECT_EQ(pairs, (std::vector<std::pair<double, double>>{
                       {0, 1}, {0, 2}, {0, 3}, {5, 1}, {5, 2}, {5, 3}}));
}

// Each pair's name is told apart from every other's: signs, points and exponents become
// letters, and the tag goes before the extension of the last component only.
TEST(SweepFileName, TagBeforeTheExtensionInLettersOfItsOwn) {
  struct Case {
    std::string Path;
    CostConfig Pair;
    std::string Want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A minus becomes m and a point becomes p, in the exponent too: 1e-7 gives 1em7. The tag goes in
  // at the last dot of the last path component, unless that dot is its first character; ".rows"
  // and "run.v2/rows" therefore have no extension and get the tag at the end. Numbers keep all the
  // digits needed to read back the same double: 0.1 + 0.2 is written 0p30000000000000004, so it
  // does not share a name with 0.3.
  const Case cases[] = {
      {"rows.jsonl", {5, 2}, "rows.fee5-slip2.jsonl"},
      {"out/rows.jsonl", {0, 0}, "out/rows.fee0-slip0.jsonl"},
      {"rows", {5, 2}, "rows.fee5-slip2"},
      {"a.b.jsonl", {0.5, 2.25}, "a.b.fee0p5-slip2p25.jsonl"},
      {"run.v2/rows", {-1, 3}, "run.v2/rows.feem1-slip3"},
      {".rows", {1, 1}, ".rows.fee1-slip1"},
      {"/tmp/x/.rows.jsonl", {1, 1}, "/tmp/x/.rows.fee1-slip1.jsonl"},
      {"rows.jsonl", {-0.0, 1.23456}, "rows.feem0-slip1p23456.jsonl"},
      {"rows.jsonl", {1e-7, 1e21}, "rows.fee1em7-slip1e21.jsonl"},
      {"rows.jsonl", {-inf, inf}, "rows.feeminf-slipinf.jsonl"},
      {"rows.jsonl",
       {std::numeric_limits<double>::quiet_NaN(), 0.1 + 0.2},
       "rows.feenan-slip0p30000000000000004.jsonl"},
  };
  for (const Case& c : cases) {
    // Traces the expected name, because several rows share the path "rows.jsonl" and it would not
    // tell them apart.
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(sweepFileName(c.Path, c.Pair), c.Want);
  }
}

TEST(ParseOptions, BaseURLAcceptedFormsLoseTrailingSlashes) {
  struct Case {
    std::string In, Want;
  };
  const Case cases[] = {
      {"https://www.okx.com", "https://www.okx.com"},
      {"https://www.okx.com/", "https://www.okx.com"},
      {"http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
      {"HTTPS://Example.com", "https://Example.com"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"https://proxy.example/okx/", "https://proxy.example/okx"},  // a proxy's path prefix
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    const ParsedOptions got = parse({"-base-url", c.In});
    ASSERT_EQ(got.What, Outcome::Run) << got.Message;
    EXPECT_EQ(got.Options.BaseURL, c.Want);
  }
}

TEST(ParseOptions, BaseURLRefusals) {
  struct Case {
    std::string In, Why;
  };
  const Case cases[] = {
      {"", "want an http:// or https:// URL"},
      {"www.okx.com", "want an http:// or https:// URL"},
      {"ftp://www.okx.com", "want an http:// or https:// URL"},
      {"file:///etc/passwd", "want an http:// or https:// URL"},
      {"http:/www.okx.com", "want an http:// or https:// URL"},
      {"https://", "missing host"},
      {"https:///api", "missing host"},
      {"http://:8080", "missing host"},
      {"http://user@/x", "user name or password not allowed in URL"},
      {"https://user:pw@proxy.example", "user name or password not allowed in URL"},
      {"http://[]:80", "missing host"},
      {"http://[::1", "unclosed [ in host"},
      {"http://[::1]x", "unexpected text after ]"},
      {"http://host:", "bad port"},
      {"http://host:0", "bad port"},
      {"http://host:65536", "bad port"},
      {"http://host:8a", "bad port"},
      {"http://host:1:2", "bad port"},
      {"https://www.okx.com?x=1", "query or fragment not allowed"},
      {"https://www.okx.com/#top", "query or fragment not allowed"},
      {"https://www.okx.com ", "white space or control character in URL"},
      {"https://www .okx.com", "white space or control character in URL"},
      {"https://www.okx.com\r\nX: y", "white space or control character in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    const ParsedOptions got = parse({"-base-url", c.In});
    EXPECT_EQ(got.What, Outcome::Invalid);
    // Looks for the tail of the message only, which spares the table the escaped form of values
    // such as the one with CR and LF. The check after the loop pins one message in full.
    EXPECT_NE(got.Message.find("for flag -base-url: " + c.Why), std::string::npos) << got.Message;
  }
  EXPECT_EQ(parse({"-base-url=ftp://x"}).Message,
            "invalid value \"ftp://x\" for flag -base-url: want an http:// or https:// URL");
}

TEST(ParseOptions, ProgressIsASwitch) {
  // WantShard shows whether parsing went on after the switch: 2 in the third row means that the
  // options behind -progress were still read.
  struct Case {
    std::vector<std::string> Args;
    bool Want;
    int64_t WantShard;
  };
  // A switch can take a value only through "=". In the last row "5" is therefore the first
  // argument that is no option and ends the parsing, yet the run is still accepted.
  const Case cases[] = {
      {{}, false, 0},
      {{"-progress"}, true, 0},
      {{"--progress", "-shard", "2"}, true, 2},
      {{"-progress=false", "-shard=1"}, false, 1},
      {{"-progress=T"}, true, 0},
      {{"-progress", "5"}, true, 0},  // a switch takes no argument: "5" ends the options
  };
  for (const Case& c : cases) {
    const ParsedOptions got = parse(c.Args);
    ASSERT_EQ(got.What, ParsedOptions::Outcome::Run) << got.Message;
    EXPECT_EQ(got.Options.Progress, c.Want);
    EXPECT_EQ(got.Options.Shard, c.WantShard);
  }
  EXPECT_EQ(parse({"-progress=yes"}).Message,
            "invalid value \"yes\" for flag -progress: parse error");
}

TEST(ParseOptions, RateShareIsAShareOfOne) {
  struct Case {
    std::string In;
    double Want;  // 0: refused
  };
  // The range is open at 0 and closed at 1. "1e-400" is a valid number that rounds to 0 and is
  // then refused by the range, with the same message as "0". A check written only as "refuse if
  // below 0 or above 1" would let NaN through, since both comparisons are false for it.
  const Case cases[] = {{"0.5", 0.5}, {"1", 1},      {"1e-3", 0.001}, {"0", 0},   {"-0", 0},
                        {"-0.5", 0},  {"1.0001", 0}, {"NaN", 0},      {"Inf", 0}, {"1e-400", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    const ParsedOptions got = parse({"-rate-share", c.In});
    // Zero can stand for a refusal here because it is itself outside the accepted range, so no
    // accepted row could expect it.
    if (c.Want == 0) {
      EXPECT_EQ(got.Message, "invalid value \"" + c.In +
                                 "\" for flag -rate-share: want a share above 0 and at most 1");
    } else {
      ASSERT_EQ(got.What, ParsedOptions::Outcome::Run) << got.Message;
      EXPECT_EQ(got.Options.RateShare, c.Want);
    }
  }
  EXPECT_EQ(parse({}).Options.RateShare, 1);
}

// Every form reads back to one canonical UTC text; anything else names what is wrong.
TEST(ParseOptions, WindowTimes) {
  // Both options go through the same table of texts. Each is given alone, so the check of one
  // against the other does not come into play.
  for (const std::string flag : {"from", "to"}) {
    for (const TimeTextCase& c : timeTextCases) {
      // Want has two roles: for an accepted text it is the canonical UTC form, otherwise the
      // reason that ends the error message. `accepted()` tells which.
      const std::string in(c.In), want(c.Want);
      SCOPED_TRACE(flag + " " + in);
      const ParsedOptions got = parse({"-" + flag, in});
      if (c.accepted()) {
        ASSERT_EQ(got.What, ParsedOptions::Outcome::Run) << got.Message;
        EXPECT_EQ(flag == "from" ? got.Options.From : got.Options.To, want);
      } else {
        EXPECT_EQ(got.What, ParsedOptions::Outcome::Invalid);
        EXPECT_EQ(got.Message, "invalid value \"" + in + "\" for flag -" + flag + ": " + want);
      }
    }
  }
  // The window must hold something.
  using Strings = std::vector<std::string>;
  // The ends are compared as instants, not as text: 23:00 at +02:00 is 21:00 UTC on 1 May, three
  // hours before the -from of midnight on 2 May. In the second row both ends are equal, and since
  // -to is excluded the window would be empty. That row also gives -to first, so the check cannot
  // depend on the order of the options.
  for (const Strings& args : {Strings{"-from", "2025-05-02", "-to", "2025-05-01T23:00:00+02:00"},
                              Strings{"-to", "2025-05-01", "-from", "2025-05-01"}}) {
    const ParsedOptions got = parse(args);
    EXPECT_EQ(got.What, ParsedOptions::Outcome::Invalid);
    EXPECT_TRUE(got.Message.starts_with("-from 2025-05-0")) << got.Message;
    // Each row produces one of these two endings; the loop shares the check, so it allows either.
    // The -to time appears in its canonical UTC form, not as typed.
    EXPECT_TRUE(got.Message.ends_with("is not before -to 2025-05-01T21:00:00Z") ||
                got.Message.ends_with("is not before -to 2025-05-01T00:00:00Z"))
        << got.Message;
  }
  // One millisecond between the ends is enough for a window. A bare date stands for midnight UTC.
  EXPECT_EQ(parse({"-from", "2025-05-01", "-to", "2025-05-01T00:00:00.001Z"}).What,
            ParsedOptions::Outcome::Run);
}

TEST(UsageText, ListsEveryOptionAlphabeticallyWithNonZeroDefaults) {
  // The whole listing is compared, so a new option or a changed text must be entered here, at its
  // alphabetical place. A default is shown only when it is not zero or empty: -shards has one and
  // -shard has none, nor do the cost lists, whose default is a single 0. String defaults are
  // quoted; numbers and lists are not, and 0.10 prints as 0.1. Adjacent literals are joined
  // without a gap, so a piece that ends in mid-sentence carries its own trailing space.
  EXPECT_EQ(usageText(),
            "Usage of vantrel:\n"
            "  -base-url string\n"
            "    \texchange REST API origin (default \"https://www.okx.com\")\n"
            "  -candle-mode string\n"
            "    \tOKX candle source: recent or history (default \"recent\")\n"
            "  -download\n"
            "    \tonly fill -store with the candles these settings ask for; replay nothing, write "
            "no rows\n"
            "  -fee-bps list\n"
            "    \tsingle-side trading fee in basis points, applied on entry and exit; a "
            "comma-separated list sweeps\n"
            "  -from string\n"
            "    \tfirst open time of the candles, RFC 3339 (2025-05-01T00:00:00Z) or a date "
            "(UTC)\n"
            "  -funding\n"
            "    \tbook each trade's funding from its instrument's funding-rate history\n"
            "  -history-days int\n"
            "    \tlookback days for history mode (default 30)\n"
            "  -intervals string\n"
            "    \tcomma-separated interval filter, e.g. 3m,5m\n"
            "  -jobs int\n"
            "    \tseries replayed at once in offline runs, 0 one per core\n"
            "  -max-pages int\n"
            "    \thistory mode max pages, 0 auto\n"
            "  -max-symbols int\n"
            "    \tmax symbols per worker, 0 all shard\n"
            "  -min-candles int\n"
            "    \tminimum candles required for a symbol/interval (default 80)\n"
            "  -offline\n"
            "    \tsend no request: listing and candles from -store alone\n"
            "  -out string\n"
            "    \toutput jsonl (default \"vantrel.jsonl\")\n"
            "  -page-limit int\n"
            "    \tper-request candle limit, OKX max 300 (default 300)\n"
            "  -progress\n"
            "    \treport progress on standard error\n"
            "  -rate-file string\n"
            "    \tfile through which workers share the rate limits (default: one of this "
            "user's)\n"
            "  -rate-share float\n"
            "    \tshare of the exchange's per-address rate limits that this machine's workers "
            "use (default 1)\n"
            "  -shard int\n"
            "    \tshard index\n"
            "  -shards int\n"
            "    \ttotal shards (default 1)\n"
            "  -slippage-bps list\n"
            "    \tsingle-side slippage in basis points, applied on entry and exit; a "
            "comma-separated list sweeps\n"
            "  -store string\n"
            "    \tcandle store to read and extend: an SQLite file, made when missing, or a "
            "PostgreSQL URI\n"
            "  -strategies string\n"
            "    \tcomma-separated strategy filter\n"
            "  -thresholds list\n"
            "    \tcomma-separated confidence thresholds, in the order of the rows (default "
            "0.05,0.1,0.15,0.2,0.25,0.3,0.4,0.5)\n"
            "  -to string\n"
            "    \topen time at which the candles end (excluded), RFC 3339 or a date (UTC)\n"
            "  -trades-out string\n"
            "    \toptional trade-level jsonl output\n"
            "  -version\n"
            "    \tprint the version and the commit, then exit\n"
            "Sweeps: lists of -fee-bps and -slippage-bps replay every (fee, slippage) pair in one "
            "pass over\n"
            "each series, the first fee with every slippage, then the next fee. Each pair writes "
            "the files\n"
            "and the summary (one after another on standard output) of a run with that pair "
            "alone, its\n"
            "files named from -out and -trades-out: rows.jsonl becomes rows.fee5-slip2.jsonl, "
            "with the\n"
            "manifest rows.fee5-slip2.jsonl.run.json; m stands for a minus and p for a point (fee "
            "-0.5:\n"
            "feem0p5). A device such as /dev/null takes every pair under its own name. A single "
            "pair keeps\n"
            "the names as given. The refined strategy runs only at its own thresholds: 0.1 on 3m, "
            "0.25 on 5m.\n"
            "Intervals (-intervals): 1m, 3m, 5m, 15m, 30m, 1h, 2h\n"
            "Strategies (-strategies): strategy1_baseline, strategy1_refined, "
            "strategy2_baseline\n");
}

}  // namespace
}  // namespace vantrel
