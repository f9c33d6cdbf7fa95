// report/cli.cpp: vantrel-report's command line and the order of its work: read everything,
// settle the runs, compute, write the page, then print the table. Any failure before the end
// leaves no page and no table behind.
#include <charconv>
#include <cstring>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags.h"
#include "core/time_text.h"
#include "core/version.h"
#include "report/internal.h"
#include "store/store.h"

namespace vantrel {
namespace {

// Turns the command line into one ReportOptions and drives the whole report from it. parseArgs
// sorts the arguments into inputs and options, and parseOption looks each option up in the
// reportFlags table, whose entry either flips a switch or hands a value to a setter. runReport
// then passes one Inputs object through the reading and settling steps, each working on what the
// earlier ones left in it, so their order matters. A Selection and a Report are derived from it
// and rendered. Messages go to Stderr, results to Stdout, and the outcome comes back as the exit
// status.
struct ReportOptions {
  // In command-line order, which is also the order they are read in.
  std::vector<std::string> Inputs;
  // Empty means no page is written.
  std::string HTML;
  // Empty means no store is opened and the report has no buy and hold.
  std::string Store;
  RankOptions Rank;
  RunChoice Runs;
  // Passed to readPath, settleCutLines and removeDuplicates, the steps that can meet bad input.
  bool SkipBad = false;
  bool JSON = false;
  bool Help = false;
  bool Version = false;
};

// The whole text must be digits: from_chars takes no leading space or plus sign, and the end
// pointer catches trailing text. "12" gives 12; "12x" stops at the x, "-5" parses but is below 0,
// and 9223372036854775808 overflows int64_t, so all three are refused.
Result<int64_t> parseCount(std::string_view option, const std::string& v) {
  int64_t n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || r.ec != std::errc{} || r.ptr != v.data() + v.size() || n < 0) {
    // The option name is a string_view, which need not end in a null byte, so its length goes
    // along as the precision.
    return errorf("invalid value \"%s\" for -%.*s: a whole number from 0 up", v.c_str(),
                  static_cast<int>(option.size()), option.data());
  }
  return n;
}

// An empty name is refused here because runReport reads an empty HTML as "no page"; the option
// would otherwise be dropped silently. Given twice, the last one wins.
Result<void> setHTML(ReportOptions& o, const std::string& value) {
  if (value.empty()) return errorf("option -html needs a file name");
  o.HTML = value;
  return {};
}

// Refuses an empty value for the same reason as setHTML: an empty Store stands for the option not
// being given.
Result<void> setStore(ReportOptions& o, const std::string& value) {
  if (value.empty()) return errorf("option -store needs a store");
  o.Store = value;
  return {};
}

// The name is resolved while parsing, so an unknown column fails before any input is read.
Result<void> setSort(ReportOptions& o, const std::string& value) {
  const Result<Column> c = columnByName(value);
  if (!c) return errorf("option -sort: %s", c.error().Message.c_str());
  o.Rank.SortBy = c.value();
  return {};
}

// Sets the parsed time and the text as typed together; the two must describe the same moment.
// parseTimeText's own error is replaced by one that shows the accepted forms.
Result<void> setSplit(ReportOptions& o, const std::string& value) {
  const Result<int64_t> at = parseTimeText(value);
  if (!at) {
    return errorf("invalid value \"%s\" for -split: a date (2026-01-05) or an RFC 3339 time",
                  value.c_str());
  }
  o.Rank.SplitAt = at.value();
  o.Rank.Split = value;
  return {};
}

Result<void> setTop(ReportOptions& o, const std::string& value) {
  const Result<int64_t> n = parseCount("top", value);
  if (!n) return n.error();
  o.Rank.Top = n.value();
  return {};
}

// Appends where the other setters overwrite, which is what makes -run repeatable. The value is not
// checked here; selectRuns gets the list as given.
Result<void> addRun(ReportOptions& o, const std::string& value) {
  o.Runs.RunAts.push_back(value);
  return {};
}

// A switch (Switch set) takes no value; any other option takes one, which Set reads.
struct ReportFlag {
  std::string_view Name;
  // Returns a reference to the member, so that parseOption can set it without knowing which one it
  // is.
  bool& (*Switch)(ReportOptions&) = nullptr;
  // Must be set whenever Switch is null: parseOption calls it without a check.
  Result<void> (*Set)(ReportOptions&, const std::string&) = nullptr;
};

// A new option needs one entry here and its lines in reportUsage, whose text is not made from this
// table.
const ReportFlag reportFlags[] = {
    {"h", [](ReportOptions& o) -> bool& { return o.Help; }},
    {"help", [](ReportOptions& o) -> bool& { return o.Help; }},
    {"version", [](ReportOptions& o) -> bool& { return o.Version; }},
    {"reverse", [](ReportOptions& o) -> bool& { return o.Rank.Reverse; }},
    {"latest", [](ReportOptions& o) -> bool& { return o.Runs.Latest; }},
    {"by-run", [](ReportOptions& o) -> bool& { return o.Runs.ByRun; }},
    {"skip-bad", [](ReportOptions& o) -> bool& { return o.SkipBad; }},
    {"json", [](ReportOptions& o) -> bool& { return o.JSON; }},
    {"html", nullptr, setHTML},
    {"store", nullptr, setStore},
    {"sort", nullptr, setSort},
    {"split", nullptr, setSplit},
    {"top", nullptr, setTop},
    {"run", nullptr, addRun},
};

// One option at args[i]; i moves past its value when that is the next argument.
Result<void> parseOption(std::span<const std::string> args, std::size_t& i, ReportOptions& o) {
  const std::string& a = args[i];
  // value() is taken unchecked: parseArgs calls this only for an argument that starts with "-" and
  // is neither "-" nor "--".
  const FlagArg flag = flagArg(a).value();
  const std::string_view name = flag.Name;
  const int n = static_cast<int>(name.size());
  const ReportFlag* def = findFlag<ReportFlag>(reportFlags, name);
  if (def == nullptr) return errorf("unknown option %s", a.c_str());
  if (def->Switch != nullptr) {
    // A switch can only be turned on, so a value attached to it is refused rather than ignored.
    if (flag.Value) return errorf("option -%.*s takes no value", n, name.data());
    def->Switch(o) = true;
    return {};
  }
  // May advance i, which parseArgs shares by reference, so that its loop doesn't take the value
  // for an input.
  const std::optional<std::string_view> value = flagValue(flag, args, i);
  if (!value) return errorf("option -%.*s needs a value", n, name.data());
  return def->Set(o, std::string(*value));
}

// Options may come before, between or after the inputs; "--" ends them.
Result<ReportOptions> parseArgs(std::span<const std::string> args) {
  // For example, "-top 5 a.jsonl -- -b" gives Top 5 and the inputs "a.jsonl" and "-b": parseOption
  // moves i onto the "5", and after "--" the dash of "-b" no longer counts.
  ReportOptions o;
  bool optionsDone = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is an input (standard input). The empty test must come before a[0]; an empty
    // argument is kept as an input too.
    if (optionsDone || a == "-" || a.empty() || a[0] != '-') {
      o.Inputs.push_back(a);
    } else if (a == "--") {
      optionsDone = true;
    } else if (Result<void> ok = parseOption(args, i, o); !ok) {
      return ok.error();
    }
  }
  // Checked after the loop, so that the order of the two options makes no difference.
  if (o.Runs.ByRun && o.Runs.Latest) return errorf("-latest and -by-run exclude each other");
  // Help and version need no input, but a bad option beside them still fails above.
  if (!o.Help && !o.Version && o.Inputs.empty()) {
    return errorf(
        "no input: name result files, trade files, directories, or - for standard "
        "input");
  }
  return o;
}

}  // namespace

// The text is a raw string, printed exactly as it stands, final line feed included. It ends at the
// first closing parenthesis followed directly by a double quote, so that pair must not appear
// inside it.
std::string reportUsage() {
  return R"(Usage: vantrel-report [options] INPUT...

Merges the output of any number of vantrel workers, prints a ranking of every (strategy,
threshold, interval) on standard output and, with -html, writes one self-contained HTML page.

INPUT is a result file, a trade file, a run summary (vantrel's standard output, saved to a file),
a run manifest (FILE.run.json, written by vantrel beside its result file FILE), a directory (its
*.jsonl files, manifests and summaries, by name) or - for standard input. A line with "metrics"
is a result row, a line with "side" or "exit_reason" a trade; a file holding one indented object
with "combos" or "output" is a summary. The manifests beside files named alone are read too.

Runs: a manifest names its run (run_id) and its files; without one, a run is what its records
carry (run_at, host), and files of one run_at and host that disagree about a combination (runs
started in the same second) are runs of their own, named by file. Manifests and summaries give
each run its settings (fee, slippage, candle mode, window, ...) and tell whether it is complete,
interrupted (a signal stopped it, a file stopped taking lines, or its files hold more or fewer
lines than it counted) or of unknown completeness.
Runs of one setting that share no combination (the shards of a run) are ranked together; runs
that share combinations (a sweep, a rerun) or differ in settings are ranked apart, each in a
section of its own. To choose instead:
  -run RUN_AT   take only the runs with this run_at or run_id (repeatable)
  -latest       take each combination from its latest run
  -by-run       rank every run on its own, shards too
The same line read twice (a file named twice) is a duplicate, and a second, different line for
the same combination in one file a conflict; both count as bad lines.

Options:
  -html FILE     write the page to FILE (through a new file beside it, renamed once complete)
  -sort COLUMN   rank by COLUMN (default total_roi); numbers from the highest, names from A
  -reverse       rank in the opposite order
  -top N         print the first N rows of the ranking (default 0: all)
  -store STORE   the candle store the runs used (an SQLite file or a PostgreSQL URI), read
                 only: adds a buy-and-hold book per interval beside the equity curves
  -split T       rank by Sharpe ratio on the days before T (a date or an RFC 3339 time) and
                 show how the first ten fare from T on
  -run RUN_AT    see Runs above
  -latest        see Runs above
  -by-run        see Runs above
  -skip-bad      warn about bad lines and unreadable inputs on standard error and go on
  -json          print the merge as one JSON document instead of the table: "runs" (each with
                 run_at, host, run_id, files, complete true/false/null, fee_bps, slippage_bps,
                 candle_mode, from, to, offline, ...) and "ranking" (the rows of every section,
                 each with "runs", indexes into "runs", and the columns below); with
                 -store, each run has "buy_and_hold": per interval its series, equity
                 per day and total (fractions of one margin)
  -h, -help      print this help
  -version       print the version and the commit

Columns: series (result rows), trades, win_rate (wins / trades), mean_roi and median_roi
(realized ROI per series), total_roi (their sum), mean_max_dd (mean max drawdown per series),
positive_share (share of series with realized ROI above 0); ROI in percent, 2 decimals, rates
as fractions, 4 decimals. Failed series follow, grouped by error text.
In time, on the run's day axis (its window, else the days of its trades), with each
combination's series as one equal-weight book: sharpe and sortino (per day, times the root of
365), max_drawdown_time (percent), profit_factor, expectancy (mean ROI per trade), exposure
(share of time in a position), mean_hold_bars, mean_hold_seconds, psr (probabilistic Sharpe
ratio against 0) and dsr (deflated by the number of combinations tried); "-" where a figure is
not defined. Each run's pbo is the probability of backtest overfitting (README: Reading the
report). The table shows rank, strategy, threshold, interval, series, trades, total_roi, sharpe,
sortino, profit_factor, psr and dsr; -sort takes any column, -json gives them all.

Bad input (a line that is neither a row nor a trade, a truncated last line, a missing file)
is named as FILE:LINE; a truncated last line of a run whose manifest still says "running" is
taken as where that run got to, with a note on standard error. Without -skip-bad, bad input
ends the tool with exit status 2 before anything is written. A sharded run whose manifests or
summaries give its shard count is incomplete when a shard is missing: the table, the page and
-json ("incomplete") name the shards it lacks. Exit status: 0 done, 1 done but shards are
missing, 2 bad options, bad input, refused runs or a page not written.
)";
}

// Returns the exit status: 2 for a failure, 1 for a finished report that lacks shards, 0
// otherwise. The streams in io are dereferenced without a check, so they must be set.
int runReport(std::span<const std::string> args, const ReportIO& io) {
  std::ostream& err = *io.Stderr;
  // Returns the status as well as printing, so that a failing step ends with one "return
  // failed(...)".
  const auto failed = [&](const std::string& message) {
    err << "vantrel-report: " << forTerminal(message, true) << "\n";
    return 2;
  };
  const Result<ReportOptions> parsed = parseArgs(args);
  if (!parsed) {
    err << "vantrel-report: " << forTerminal(parsed.error().Message, true)
        << "\nrun vantrel-report -h for help\n";
    return 2;
  }
  // Refers into parsed, which lives until the function returns.
  const ReportOptions& o = parsed.value();
  // Tested before the version, so help wins when both are given.
  if (o.Help) {
    *io.Stdout << reportUsage();
    return 0;
  }
  if (o.Version) {
    *io.Stdout << versionLine("vantrel-report") << "\n";
    return 0;
  }
  Inputs in;
  for (const std::string& path : o.Inputs) {
    if (Result<void> r = readPath(in, path, *io.Stdin, o.SkipBad); !r) {
      return failed(r.error().Message);
    }
  }
  // Runs after every named path is read and before the runs are resolved, since a manifest found
  // here can name a run and its files.
  readManifestsBeside(in, o.Inputs);
  resolveRuns(in);
  // Needs the resolved runs: whether a truncated last line is an error depends on its run's
  // manifest still saying "running".
  if (Result<void> r = settleCutLines(in, o.SkipBad); !r) return failed(r.error().Message);
  if (Result<void> r = removeDuplicates(in, o.SkipBad); !r) return failed(r.error().Message);
  // Held back until the steps above have passed; a failure in one of them prints its error alone.
  for (const std::string& w : in.Warnings) {
    err << "vantrel-report: skipped " << forTerminal(w, true) << "\n";
  }
  for (const std::string& n : in.Notes) err << "vantrel-report: " << forTerminal(n, true) << "\n";
  const Result<Selection> sel = selectRuns(in, o.Runs);
  if (!sel) return failed(sel.error().Message);
  // Not const, because addBuyAndHold adds to it below.
  Report rep = buildReport(in, sel.value(), o.Rank);
  // Opened before the page is written, so that a store that fails leaves an earlier page
  // untouched.
  if (!o.Store.empty()) {
    Result<std::unique_ptr<CandleStore>> store = CandleStore::open(o.Store, /*offline=*/true);
    if (!store) return failed(store.error().Message);
    // Filled in by addBuyAndHold. Absent series are no failure: they are counted in a note and the
    // report goes on.
    int64_t missing = 0;
    if (Result<void> r = addBuyAndHold(in, sel.value(), *store.value(), rep, missing); !r) {
      return failed(r.error().Message);
    }
    if (missing > 0) {
      err << "vantrel-report: " << missing << (missing == 1 ? " series is" : " series are")
          << " not in the store " << forTerminal(store.value()->path())
          << ", left out of buy and hold\n";
    }
  }
  // replaceFile swaps the page in whole, so a failed write leaves the page that was there before.
  if (!o.HTML.empty()) {
    if (Result<void> r = replaceFile(o.HTML, renderHTML(rep)); !r) {
      return failed(r.error().Message);
    }
  }
  *io.Stdout << (o.JSON ? renderJSON(rep) : renderText(rep));
  // Flushed before the stream is tested: a write error such as a full disk may not show until the
  // buffer goes out, and the status would then wrongly be 0.
  io.Stdout->flush();
  if (!*io.Stdout) return failed("cannot write standard output");
  // Looked at last, so status 1 means the report was written in full; one section with a missing
  // shard is enough.
  for (const Section& sec : rep.Sections) {
    if (!sec.MissingShards.empty()) return 1;
  }
  return 0;
}

}  // namespace vantrel
