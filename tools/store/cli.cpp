// tools/store/cli.cpp: vantrel-store's command line: a command, its stores and options, then
// one call into the store's tools and its text.
#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags.h"
#include "core/version.h"
#include "store/admin.h"
#include "store/store.h"
#include "tools/store/format.h"
#include "tools/store/store_tool.h"

namespace vantrel {

namespace {

// Arguments become a ToolOptions in parseArgs, which checks each option against two constant
// tables, and runStoreTool then hands the result to a Tool that runs one command. Tool opens the
// first store, dispatches on the command's name and writes results to standard output. It keeps a
// failure as a message plus an exit status instead of printing it. Only runStoreTool writes to
// standard error, so every message passes through withoutSecrets first. Standard output is flushed
// and tested last, because a failed write changes the exit status.
struct ToolOptions {
  std::string Command;
  std::vector<std::string> Stores;
  std::optional<std::string> Inst, Bar, From, To, Before, Format;
  bool JSON = false;
  bool Funding = false;
  bool Help = false;
  bool Version = false;
};

// What a command takes: how many stores and which options.
struct CommandSpec {
  std::string_view Name;
  // An exact count, not a minimum. parseArgs enforces it, which is what lets run index Stores[0]
  // and copy index Stores[1] without a check.
  size_t Stores;
  // Names without the dash. An empty list still leaves the help and version flags usable, since
  // parseOption accepts those before it looks here.
  std::vector<std::string_view> Options;
};

// An option listed here is merely allowed. Which ones are required, or exclude each other, is
// decided in the command's own method: export lists both bar and funding, and exportSeries refuses
// the pair.
const CommandSpec commands[] = {
    {"ls", 1, {"json"}}, {"export", 1, {"inst", "bar", "funding", "from", "to", "format"}},
    {"check", 1, {}},    {"prune", 1, {"inst", "bar", "before"}},
    {"copy", 2, {}},     {"vacuum", 1, {}},
};

// A switch (Switch set) takes no value; any other option keeps its text in Value. Help and the
// version are taken with any command or none, whatever their value.
struct ToolFlag {
  std::string_view Name;
  // Switch and Value are pointers to members of ToolOptions, so parseOption can set the right
  // field without a branch per option. An entry sets exactly one of them, and parseOption treats a
  // null Switch as meaning that Value is set.
  bool ToolOptions::*Switch = nullptr;
  std::optional<std::string> ToolOptions::*Value = nullptr;
  bool Always = false;
};

const ToolFlag toolFlags[] = {
    {"h", &ToolOptions::Help, nullptr, true},
    {"help", &ToolOptions::Help, nullptr, true},
    {"version", &ToolOptions::Version, nullptr, true},
    {"json", &ToolOptions::JSON},
    {"funding", &ToolOptions::Funding},
    {"inst", nullptr, &ToolOptions::Inst},
    {"bar", nullptr, &ToolOptions::Bar},
    {"from", nullptr, &ToolOptions::From},
    {"to", nullptr, &ToolOptions::To},
    {"before", nullptr, &ToolOptions::Before},
    {"format", nullptr, &ToolOptions::Format},
};

// One option at args[i] (and its value after it); i moves past what it took.
Result<void> parseOption(std::span<const std::string> args, size_t& i, ToolOptions& o,
                         const CommandSpec* spec) {
  const FlagArg flag = flagArg(args[i]).value();
  const std::string_view name = flag.Name;
  const int n = static_cast<int>(name.size());
  const ToolFlag* def = findFlag<ToolFlag>(toolFlags, name);
  // This comes before the check against the command, so -help works while spec is still null and
  // also after a command that doesn't list it.
  if (def != nullptr && def->Always) {
    o.*def->Switch = true;
    return {};
  }
  // A null spec means no command has been read yet, so a command's options must follow its name:
  // "-json ls STORE" is refused, "ls -json STORE" is accepted.
  const bool known =
      def != nullptr && spec != nullptr &&
      std::find(spec->Options.begin(), spec->Options.end(), name) != spec->Options.end();
  if (!known) {
    // The argument is repeated as typed, including any value attached to it. The caller masks
    // store names before this is printed.
    return errorf("unknown option %s%s%s", args[i].c_str(), spec ? " for " : "",
                  spec ? std::string(spec->Name).c_str() : "");
  }
  if (def->Switch != nullptr) {
    if (flag.Value) return errorf("option -%.*s takes no value", n, name.data());
    o.*def->Switch = true;
    return {};
  }
  const std::optional<std::string_view> value = flagValue(flag, args, i);
  if (!value) return errorf("option -%.*s needs a value", n, name.data());
  // A repeated option overwrites the earlier text, so the last one wins.
  o.*def->Value = std::string(*value);
  return {};
}

// Takes arguments in one pass: the first one that isn't an option is the command and later ones
// are stores. Options and stores may be mixed after the command. The first error ends the pass, so
// a bad option is reported even when -help follows it.
Result<ToolOptions> parseArgs(std::span<const std::string> args) {
  ToolOptions o;
  const CommandSpec* spec = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" has size 1 and so counts as a command or store name, not as an option.
    if (a.size() > 1 && a[0] == '-') {
      if (Result<void> r = parseOption(args, i, o, spec); !r) return r.error();
    } else if (o.Command.empty()) {
      o.Command = a;
      for (const CommandSpec& c : commands) {
        // The pointer refers to the constant table, so it stays valid for the rest of the parse.
        if (c.Name == a) spec = &c;
      }
      if (spec == nullptr) return errorf("unknown command: %s", a.c_str());
    } else {
      o.Stores.push_back(a);
    }
  }
  // Help and version return before the command and its store count are checked, so "ls -help"
  // needs no store.
  if (o.Help || o.Version) return o;
  if (spec == nullptr) return errorf("no command");
  if (o.Stores.size() != spec->Stores) {
    return errorf("%s takes %s, not %zu", o.Command.c_str(),
                  spec->Stores == 1 ? "one store" : "two stores (FROM and TO)", o.Stores.size());
  }
  return o;
}

// The time of an option, when given.
Result<std::optional<int64_t>> timeOption(const std::optional<std::string>& text,
                                          std::string_view name) {
  // Three outcomes are kept apart: an absent option is a success holding an empty optional, a
  // valid time is a success holding a value, and unreadable text is an error that names the
  // option.
  if (!text) return std::optional<int64_t>();
  Result<int64_t> t = parseTime(*text);
  if (!t) {
    return errorf("option -%.*s: %s", static_cast<int>(name.size()), name.data(),
                  t.error().Message.c_str());
  }
  return std::optional<int64_t>(t.value());
}

// Runs one command for one parsed command line. It keeps references to the options and the output
// stream, so both must outlive it; runStoreTool holds them for the whole run. After run, the
// caller reads failure and badUsage to decide what to print.
class Tool {
 public:
  Tool(const ToolOptions& o, const StoreToolIO& io) : o_(o), out_(*io.Stdout) {}

  // The command's exit status; a failure leaves its message in failure_.
  int run();
  const Error& failure() const { return failure_; }
  bool badUsage() const { return badUsage_; }

 private:
  int fail(Error e, int status) {
    failure_ = std::move(e);
    return status;
  }
  // For mistakes in the command line that only a command's method can detect. The flag makes
  // runStoreTool print the usage text after the message, and the status is 2 as for a parse error.
  int usage(Error e) {
    badUsage_ = true;
    return fail(std::move(e), 2);
  }
  // A null result means that failure_ is already filled in. Callers return 2 without setting
  // badUsage_, so a store that can't be opened gets its message but not the long usage text.
  std::unique_ptr<AdminStore> open(const std::string& where, bool create, bool writes) {
    Result<std::unique_ptr<AdminStore>> s = AdminStore::open(where, create, writes);
    if (!s) {
      failure_ = s.error();
      return nullptr;
    }
    return std::move(s).value();
  }
  int list(AdminStore& s);
  int exportSeries(AdminStore& s);
  int exportFunding(AdminStore& s, ExportFormat format, TimeRange window);
  int check(AdminStore& s);
  int prune(AdminStore& s);
  int copy(AdminStore& from);

  const ToolOptions& o_;
  std::ostream& out_;
  Error failure_;
  bool badUsage_ = false;
};

int Tool::run() {
  // Write access to the first store is requested just for the two commands that change it. A new
  // command that modifies its store must be added here.
  const bool writes = o_.Command == "prune" || o_.Command == "vacuum";
  std::unique_ptr<AdminStore> s = open(o_.Stores[0], false, writes);
  if (!s) return 2;
  if (o_.Command == "ls") return list(*s);
  if (o_.Command == "export") return exportSeries(*s);
  if (o_.Command == "check") return check(*s);
  if (o_.Command == "prune") return prune(*s);
  if (o_.Command == "copy") return copy(*s);
  // What remains is vacuum, because parseArgs has rejected names outside the command table. A
  // command added to the table without a branch above would end up here.
  Result<std::string> note = s->vacuum();
  if (!note) return fail(note.error(), 1);
  out_ << "vacuumed " << s->name() << (note.value().empty() ? "" : "; " + note.value()) << "\n";
  return 0;
}

int Tool::list(AdminStore& s) {
  Result<std::vector<SeriesSummary>> all = s.list();
  if (!all) return fail(all.error(), 1);
  // Both lists are read before anything is written, so a failure in the second one leaves no
  // partial listing on standard output.
  Result<std::vector<FundingSummary>> funding = s.listFunding();
  if (!funding) return fail(funding.error(), 1);
  out_ << (o_.JSON ? listingJSON(s.name(), all.value(), funding.value())
                   : listingText(all.value(), funding.value()));
  return 0;
}

// Validates all options before reading the store, so a usage error produces no output. Mistakes in
// options return 2 through usage, while a failed read returns 1.
int Tool::exportSeries(AdminStore& s) {
  if (o_.Funding && o_.Bar) return usage(errorf("export takes -bar or -funding, not both"));
  if (!o_.Inst || (!o_.Bar && !o_.Funding)) {
    return usage(errorf("export needs -inst and -bar"));
  }
  ExportFormat format = ExportFormat::CSV;
  if (o_.Format && *o_.Format == "jsonl") {
    format = ExportFormat::JSONLines;
  } else if (o_.Format && *o_.Format != "csv") {
    return usage(errorf("option -format: csv or jsonl, not %s", o_.Format->c_str()));
  }
  Result<std::optional<int64_t>> from = timeOption(o_.From, "from"), to = timeOption(o_.To, "to");
  if (!from) return usage(from.error());
  if (!to) return usage(to.error());
  // A missing bound becomes the extreme of the integer range, which leaves that side open. The
  // window includes Lo and excludes Hi.
  const TimeRange window{from.value().value_or(INT64_MIN), to.value().value_or(INT64_MAX)};
  // The bounds are compared only when both were given. Equal bounds are refused as well, since the
  // half-open window would be empty: -from 2025-05-01 -to 2025-05-01 names the same midnight
  // twice.
  if (from.value() && to.value() && window.Lo >= window.Hi) {
    return usage(errorf("-from %s is not before -to %s", o_.From->c_str(), o_.To->c_str()));
  }
  if (o_.Funding) return exportFunding(s, format, window);
  // Accepts a label or a code and passes on the code, so "1h" and "1H" read the same series.
  Result<std::string> bar = barCodeOf(*o_.Bar);
  if (!bar) return usage(bar.error());
  Result<std::vector<Candle>> candles = s.finalCandles(*o_.Inst, bar.value(), window);
  if (!candles) return fail(candles.error(), 1);
  // The header is written even when no candle matches, so an empty CSV export still has its column
  // line. For JSON lines the header is empty and so is the output.
  std::string chunk = exportHeader(format);
  for (const Candle& c : candles.value()) {
    chunk += exportLine(format, c);
    // Text goes out in pieces of about 64 KiB, which avoids holding the whole export as one
    // string. The candles themselves are already all in memory. The write after the loop sends the
    // remainder.
    if (chunk.size() >= (1 << 16)) {
      out_ << chunk;
      chunk.clear();
    }
  }
  out_ << chunk;
  return 0;
}

// Relies on exportSeries having checked that -inst is present and that the window is valid.
int Tool::exportFunding(AdminStore& s, ExportFormat format, TimeRange window) {
  Result<std::vector<FundingRate>> rates = s.fundingRates(*o_.Inst, window);
  if (!rates) return fail(rates.error(), 1);
  std::string text = fundingExportHeader(format);
  for (const FundingRate& r : rates.value()) text += fundingExportLine(format, r);
  out_ << text;
  return 0;
}

// Problems alone decide the outcome; holes are printed and counted but leave the status at 0. The
// summary line comes last in both cases, for example "not ok: 2 problems in 5 series, ...".
int Tool::check(AdminStore& s) {
  Result<CheckReport> report = s.check();
  if (!report) return fail(report.error(), 1);
  const CheckReport& r = report.value();
  for (const StoreProblem& p : r.Problems) out_ << problemLine(p) << "\n";
  // The exchange's own holes are information: the store holds what the exchange had.
  for (const StoreProblem& h : r.Holes) out_ << "note: " << problemLine(h) << "\n";
  out_ << (r.Problems.empty() ? "ok: "
                              : "not ok: " + std::to_string(r.Problems.size()) + " problems in ")
       << r.Series << " series, " << r.Candles << " final candles, " << r.Ranges
       << " covered ranges";
  if (!r.Holes.empty()) out_ << ", " << r.Holes.size() << " holes in the exchange's history";
  if (r.FundingInstruments > 0) {
    out_ << ", " << r.Settlements << " funding settlements of " << r.FundingInstruments
         << " instruments";
  }
  out_ << "\n";
  // Status 1 is returned here without filling failure_, since the findings are already on standard
  // output. runStoreTool sees the empty message and adds nothing to standard error.
  return r.Problems.empty() ? 0 : 1;
}

int Tool::prune(AdminStore& s) {
  // Everything would go: a whole store is deleted with its file or database, not by accident.
  if (!o_.Inst && !o_.Bar && !o_.Before) {
    return usage(errorf("prune needs -inst, -bar or -before"));
  }
  // Unset fields mean no restriction, so only the options given narrow the prune. The bar and the
  // time are both parsed before the store's prune is called, so a typing mistake deletes nothing.
  PruneSpec spec;
  spec.InstID = o_.Inst;
  if (o_.Bar) {
    Result<std::string> bar = barCodeOf(*o_.Bar);
    if (!bar) return usage(bar.error());
    spec.Bar = bar.value();
  }
  Result<std::optional<int64_t>> before = timeOption(o_.Before, "before");
  if (!before) return usage(before.error());
  // Stays empty when -before is absent, which asks for the selected series to be removed whole
  // rather than cut at a time.
  spec.Before = before.value();
  Result<PruneReport> done = s.prune(spec);
  if (!done) return fail(done.error(), 1);
  const PruneReport& r = done.value();
  out_ << "pruned " << r.Candles << " final candles from " << r.Series << " series ("
       << r.SeriesGone << " gone whole)";
  if (r.FundingInstruments > 0) {
    out_ << " and " << r.Settlements << " funding settlements of " << r.FundingInstruments
         << " instruments";
  }
  out_ << " in " << s.name() << "\n";
  return 0;
}

int Tool::copy(AdminStore& from) {
  // The target is opened for writing and may be created. By now run has opened the source, so a
  // mistyped source name fails before a new target is made.
  std::unique_ptr<AdminStore> to = open(o_.Stores[1], true, true);
  if (!to) return 2;
  Result<CopyReport> done = from.copyTo(*to);
  if (!done) return fail(done.error(), 1);
  const CopyReport& r = done.value();
  out_ << "copied " << r.Series << " series, " << r.Candles << " candles";
  if (r.FundingInstruments > 0) {
    out_ << ", " << r.Settlements << " funding settlements of " << r.FundingInstruments
         << " instruments";
  }
  out_ << (r.Listing ? " and the instrument listing" : "") << " from " << from.name() << " to "
       << to->name() << "\n";
  return 0;
}

}  // namespace

// Printed on standard output for -help and on standard error after a usage mistake. The text is
// written by hand, so a change to the command or option tables has to be repeated here.
std::string storeToolUsage() {
  return R"(Usage: vantrel-store COMMAND STORE [options]

Looks into a candle store and keeps it. STORE is named as vantrel's -store names it: an SQLite
file or a PostgreSQL URI (postgresql://...); it must exist, but for copy's TO.

Commands:
  ls STORE [-json]
      One line per series: instrument, bar (the exchange's code), first and last open time of
      its final candles, their number, holes (stretches between the first and the last that no
      covered range vouches for), the forming candle's open time, the origin it came from.
      Then, when the store keeps funding, one line per instrument: the first and last time of
      its spans of settlements, their number, gaps (stretches between spans).
      -json: one JSON document instead.
  export STORE -inst ID -bar BAR [-from T] [-to T] [-format csv|jsonl]
      The final candles opened in [from, to), oldest first, on standard output (default csv).
  export STORE -inst ID -funding [-from T] [-to T] [-format csv|jsonl]
      The funding settlements kept of the instrument, timed in [from, to), oldest first.
  check STORE
      Integrity (SQLite's integrity_check on SQLite) and the coverage's promise: blocks that
      decode, ranges that neither overlap nor claim candles the store lacks; funding
      settlements sorted, unique, inside a span, with finite rates. Names each
      problem and exits 1; prints a one-line "ok" summary otherwise. A stretch without candles
      inside a range, before the newest candle answered, is the exchange's own hole: a "note:"
      line each, counted in the summary, and no problem.
  prune STORE [-inst ID] [-bar BAR] [-before T]
      Deletes the final candles opened before T of the series named (every series unless -inst
      or -bar narrows it), cutting their covered ranges at T and dropping a proven beginning of
      the history that lay before T; without -before the series go whole. A series left
      without candles goes whole. Funding is cut alike, unless -bar narrows the prune. Needs
      at least one of the three options.
  copy FROM TO
      Every series (candles, coverage, beginnings, origins, newest candles seen), funding and
      the instrument listing, in one transaction; TO is made when missing and refused when it
      holds a series, funding or a listing.
  vacuum STORE
      SQLite: VACUUM, taking 64 KiB pages when no other connection has the store open (it
      says so when the pages stay). PostgreSQL: VACUUM ANALYZE of the store's tables.

BAR: an interval label (1m, 3m, 5m, 15m, 30m, 1h, 2h) or the exchange's bar code (1H, 2H).
T: an RFC 3339 time (2025-05-01T00:00:00Z) or a date (2025-05-01, its midnight UTC).
Numbers are written with the shortest digits that read back as the same value; NaN, Infinity
and -Infinity as those words (in JSON as strings).

Exit status: 0 done; 1 check found problems, or a command failed on the way; 2 bad usage, or
a store that cannot be opened (missing, not a store, a newer version, an unreachable server).
  -h, -help   print this help
  -version    print the version and the commit
)";
}

namespace {

// message with every store name among args masked as vantrel masks it, wherever a message
// repeats one whole.
std::string withoutSecrets(std::string message, std::span<const std::string> args) {
  // Every argument is tried, not just the parsed stores, because parsing may have failed before
  // the stores were known.
  for (const std::string& a : args) {
    const std::string masked = maskedStoreName(a);
    if (masked == a) continue;
    // The search resumes after the inserted mask. Starting again at the same place could find the
    // name inside its own mask and never finish.
    for (size_t at = message.find(a); at != std::string::npos;
         at = message.find(a, at + masked.size())) {
      message.replace(at, a.size(), masked);
    }
  }
  return message;
}

}  // namespace

// Returns the process's exit status. Help is tested before version, so giving both prints the
// help, and neither one opens a store.
int runStoreTool(std::span<const std::string> args, const StoreToolIO& io) {
  Result<ToolOptions> opts = parseArgs(args);
  if (!opts) {
    *io.Stderr << "vantrel-store: " << withoutSecrets(opts.error().Message, args) << "\n\n"
               << storeToolUsage();
    return 2;
  }
  if (opts.value().Help) {
    *io.Stdout << storeToolUsage();
    return 0;
  }
  if (opts.value().Version) {
    *io.Stdout << versionLine("vantrel-store") << "\n";
    return 0;
  }
  Tool tool(opts.value(), io);
  const int status = tool.run();
  // The store's own errors may quote the name it was opened with, so they are masked just like
  // parse errors.
  const std::string said = withoutSecrets(tool.failure().Message, args);
  if (tool.badUsage()) {
    *io.Stderr << "vantrel-store: " << said << "\n\n" << storeToolUsage();
  } else if (status != 0 && !said.empty()) {
    *io.Stderr << said << "\n";
  }
  // Buffered output may fail only when it is flushed, for example on a full disk. Testing the
  // stream after the flush catches this, and the resulting 1 replaces whatever status the command
  // returned.
  io.Stdout->flush();
  if (!*io.Stdout) {
    *io.Stderr << "vantrel-store: cannot write standard output\n";
    return 1;
  }
  return status;
}

}  // namespace vantrel
