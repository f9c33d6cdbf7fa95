// The HTML page: self-contained, every input text escaped, the runs named in its header, and
// heatmap cells and ranking table carrying the very numbers of the text table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "report/internal.h"
#include "tests/support/process.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;

// The build passes in the root of the test data as a macro. Tests hand the tool this whole
// directory, or single files from it.
const std::string fixtures = std::string(VANTREL_TEST_DATA) + "/report";

// Stderr is kept so that a failed status check can print the tool's own message.
struct Outcome {
  int Status;
  std::string Stdout, Stderr;
};

// Runs the report inside the test process on string streams, so no binary is started and nothing
// reaches the real terminal. The arguments leave out the program name. With the default stdinText
// a read of standard input meets its end at once.
Outcome runTool(const Strings& args, const std::string& stdinText = "") {
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  const int status = runReport(args, ReportIO{&in, &out, &err});
  return {status, out.str(), err.str()};
}

// Takes its argument by value and changes that copy, so the caller's text stays as it was for
// checks that depend on case.
std::string lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF, and the bytes of a UTF-8 character are negative where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The search goes on one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa". An empty what would match at every position, once more than the text has
// characters.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(ReportPage, NeedsNothingButItself) {
  TempDir dir;
  const Outcome o = runTool({fixtures, "-html", (dir / "page.html").string()});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  // Lowered first, so that markup spelled in capitals is caught by the lower-case patterns below.
  const std::string page = lower(readFile(dir / "page.html"));
  ASSERT_FALSE(page.empty());
  // Each entry could load something from outside or run a script. The search covers the whole
  // text, not just tags, so even a harmless mention fails: an xmlns attribute on an svg element
  // would, since its value begins with "http:".
  for (const std::string_view banned :
       {"<script", "src=", "href=", "url(", "@import", "<link", "<iframe", "<img", "<object",
        "<embed", "http:", "https:", "javascript:"}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
  // Needs white space before "on" and an equals sign right after the letters, so " onclick="
  // matches. Prose such as " once=" would match too.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+=)")));  // event handlers
  // With position 0 rfind can match only at the very start, so this tests how the page begins
  // without searching the rest.
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page.find("<style>"), std::string::npos);
  EXPECT_NE(page.find("</html>\n"), std::string::npos);
}

// Puts markup, quotes, an ampersand and a control character into the text members of a result row,
// a failed row and a trade line, then looks for the escaped form of each and for no raw form.
TEST(ReportPage, EveryTextFromTheInputIsEscaped) {
  TempDir dir;
  writeFile(
      dir / "odd.jsonl",
      R"({"run_at":"2026-01-05T10:00:00Z","host":"evil\"host'<b>","inst_id":"\u003cscript\u003ealert(1)\u003c/script\u003e","interval":"5m\u0026","strategy":"s<i>","threshold":0.3,"metrics":{"trades":1,"wins":1,"realized_roi_pct":2}})"
      "\n"
      R"({"run_at":"2026-01-05T10:00:00Z","host":"evil\"host'<b>","inst_id":"X","interval":"1m","strategy":"","threshold":0,"metrics":{},"error":"bad \u003chtml\u003e \u0026 \"quotes\" \u001b[31m"})"
      "\n"
      R"({"run_at":"2026-01-05T10:00:00Z","host":"evil\"host'<b>","inst_id":"X","interval":"5m","strategy":"s<i>","threshold":0.3,"side":"LONG","exit_reason":"<reason>","realized_roi_pct":2})"
      "\n");
  const Outcome o = runTool({(dir / "odd.jsonl").string(), "-html", (dir / "page.html").string()});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  const std::string page = readFile(dir / "page.html");
  EXPECT_EQ(lower(page).find("<script"), std::string::npos);
  // These searches span the whole page, so they also fail if the page's own markup ever uses a
  // bare b or i element.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<reason>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("evil&quot;host&#39;&lt;b&gt;"), std::string::npos);
  // The escape character 0x1b cannot stand in HTML, so the page shows the replacement character
  // U+FFFD in its place; the rest of the sequence, "[31m", stays as plain text. The terminal
  // output spells the same character as a visible \x1b instead.
  EXPECT_NE(page.find("bad &lt;html&gt; &amp; &quot;quotes&quot; &#xfffd;[31m"), std::string::npos);
  // A key is strategy, threshold and interval joined by bars. It sits inside an attribute, where a
  // raw quote would end the value, so each part must be escaped there as well.
  EXPECT_NE(page.find("data-key=\"s&lt;i&gt;|0.3|5m&amp;\""), std::string::npos);
  EXPECT_NE(page.find("&lt;reason&gt;"), std::string::npos);
  // The terminal gets no escape sequence either.
  EXPECT_NE(o.Stdout.find("bad <html> & \"quotes\" \\x1b[31m"), std::string::npos);

  // Calls the function directly for cases the file above lacks: 0x01 is replaced, a tab is kept,
  // and the two UTF-8 bytes at the end pass through whole. The letter g after \x01 is no hex
  // digit, so the escape ends where it should.
  EXPECT_EQ(escapeHTML("a&b<c>d\"e'f\x01g\th\xC3\xA9"),
            "a&amp;b&lt;c&gt;d&quot;e&#39;f&#xfffd;g\th\xC3\xA9");
}

// Reads the same data twice, first as a directory and then as four named line files. The second
// way gives the tool no summary, so the header must admit what it does not know.
TEST(ReportPage, HeaderNamesTheRunsWithTheirSummaries) {
  TempDir dir;
  const Outcome with = runTool({fixtures, "-html", (dir / "with.html").string()});
  ASSERT_EQ(with.Status, 0) << with.Stderr;
  const std::string page = readFile(dir / "with.html");
  // This fragment and the next are looked up separately in the whole page, so the cells between
  // them are not checked, nor that both come from the same table row.
  EXPECT_NE(page.find("<td class=\"t\">2026-01-05T10:00:00Z on worker-a</td><td class=\"t\" "
                      "title=\"summary\">complete</td><td>0</td><td>0</td><td "
                      "class=\"t\">recent</td><td class=\"t\">newest page</td>"),
            std::string::npos);
  EXPECT_NE(page.find("<td class=\"t\">0/2</td><td>2</td><td>17 of 17</td><td>1</td><td>25 of "
                      "25</td><td class=\"t\">yes</td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("<td class=\"t\">1/2</td>"), std::string::npos);

  const Strings files = {"results-0.jsonl", "trades-0.jsonl", "results-1.jsonl", "trades-1.jsonl"};
  Strings args = {"-html", (dir / "without.html").string()};
  // The inputs follow the option here, while other tests put them before it; both orders must
  // work.
  for (const std::string& f : files) args.push_back(fixtures + "/" + f);
  const Outcome without = runTool(args);
  ASSERT_EQ(without.Status, 0) << without.Stderr;
  // What only a summary can tell is shown as a question mark or "not recorded", not as zero: the
  // two cells that read 0 above read ? here.
  EXPECT_NE(readFile(dir / "without.html")
                .find("<td class=\"t\">2026-01-05T10:00:00Z on worker-a</td><td class=\"t\" "
                      "title=\"no summary or manifest read\">completeness unknown</td><td>?</td>"
                      "<td>?</td><td class=\"t\">?</td><td class=\"t\">not recorded</td>"),
            std::string::npos);
  // Without a summary the number of combinations can come only from the rows that were read, and
  // the cell says so.
  EXPECT_NE(
      readFile(dir / "without.html").find("<td class=\"t\">not recorded</td><td>2 in its rows"),
      std::string::npos);
  // The summaries change the header only.
  const auto ranking = [](const std::string& text) { return text.substr(text.find("\n\n")); };
  // Compares the text from the first blank line on, which drops the header. If the output had no
  // blank line, find would give npos and substr would throw.
  EXPECT_EQ(ranking(with.Stdout), ranking(without.Stdout));
}

// Each data row of the text table, by column name.
std::vector<std::map<std::string, std::string>> tableRows(const std::string& text) {
  std::vector<std::map<std::string, std::string>> rows;
  // The column names of the table being read; empty means the current line is outside a table.
  Strings head;
  for (const std::string& line : lines(text)) {
    std::istringstream fields(line);
    // Splits at white space, so a cell with a space in it would become two fields and its row
    // would fail the size check below.
    Strings f{std::istream_iterator<std::string>(fields), {}};
    // A heading line is known by its first word. It replaces the names from the table before, so
    // several tables in one text are read one after another.
    if (!f.empty() && f[0] == "rank") {
      head = f;
      continue;
    }
    // A blank line ends the table. Without this, a later line of prose with as many words as the
    // table has columns would be taken for a row.
    if (line.empty()) head.clear();
    if (head.empty() || f.size() != head.size()) continue;
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < f.size(); ++i) row[head[i]] = f[i];
    rows.push_back(row);
  }
  return rows;
}

// Treats the text table as the reference: its printed strings are searched for on the page, so a
// figure rounded differently in the two places fails.
TEST(ReportPage, HeatmapsAndTableShowTheTextTablesNumbers) {
  TempDir dir;
  // Sorting by sharpe matters here, because the loops below expect heatmap cells for sharpe beside
  // those for total_roi and dsr.
  const Outcome o = runTool({fixtures, "-html", (dir / "page.html").string(), "-sort", "sharpe"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  const std::string page = readFile(dir / "page.html");
  const auto rows = tableRows(o.Stdout);
  // An exact number, since a parser that found no rows would leave the loop below with nothing to
  // check and the test would pass.
  ASSERT_EQ(rows.size(), 8u);
  for (const std::string metric : {"total_roi", "dsr", "sharpe"}) {
    // One cell a row for each metric: the lookups further down would notice a missing cell but not
    // a doubled one.
    EXPECT_EQ(count(page, "<g class=\"cell\" data-metric=\"" + metric + "\""), rows.size());
  }
  for (const auto& r : rows) {
    const std::string key = r.at("strategy") + "|" + r.at("threshold") + "|" + r.at("interval");
    SCOPED_TRACE(key);
    for (const std::string metric : {"total_roi", "dsr", "sharpe"}) {
      const std::string& value = r.at(metric);
      const std::string cell =
          "data-metric=\"" + metric + "\" data-key=\"" + key + "\" data-value=\"" + value + "\">";
      const std::size_t at = page.find(cell);
      // Must stop the test here, because substr throws when its start is npos.
      ASSERT_NE(at, std::string::npos) << metric << " " << value;
      // Cuts out this one cell up to its closing tag, so the visible number is looked for in it
      // and not in a neighbour that has the same value.
      const std::string g = page.substr(at, page.find("</g>", at) - at);
      EXPECT_NE(g.find(">" + value + "</text>"), std::string::npos) << g;
    }
    // The closing bracket right after the key means this finds only rows that stand for one
    // threshold. A row shared by several has a data-keys attribute there and would not match.
    const std::size_t tr = page.find("<tr data-key=\"" + key + "\">");
    ASSERT_NE(tr, std::string::npos);
    const std::string line = page.substr(tr, page.find("</tr>", tr) - tr);
    for (const auto& [column, value] : r) {
      // The rank cell carries no data-col attribute on the page.
      if (column == "rank") continue;
      EXPECT_NE(line.find("data-col=\"" + column + "\""), std::string::npos) << column;
      // Looks for the value in any cell of the row, so it does not prove that the value stands
      // under its own column.
      EXPECT_NE(line.find(">" + value + "</td>"), std::string::npos) << column << " " << value;
    }
  }
}

// Two runs of one instrument over 40 days from 2026-01-01 (they share combinations, so they are
// ranked apart): three combinations, one trade a day each, B's and C's with a planted pattern.
void writeMonthLongRuns(const std::filesystem::path& dir) {
  for (const std::string runAt : {"2026-02-11T10:00:00Z", "2026-02-12T10:00:00Z"}) {
    std::string rows, trades;
    // The opening members common to rows and trade lines, left without a closing brace so that
    // either kind can go on from it.
    const std::string key = R"({"run_at":")" + runAt + R"(","host":"h","inst_id":"A-USDT-SWAP",)";
    for (const std::string strategy : {"a", "b", "c"}) {
      // One result row a strategy, at threshold 0.3 only. Its metrics are plain constants and do
      // not add up the trades written below.
      rows += key + R"("interval":"1H","strategy":")" + strategy +
              R"(","threshold":0.3,"metrics":{"trades":40,"wins":20,"realized_roi_pct":1}})" + "\n";
      for (int d = 0; d < 40; ++d) {
        // Milliseconds, starting at midnight UTC on 2026-01-01. The product must be 64 bits wide:
        // from day 25 on it passes the range of a 32-bit int.
        const int64_t entry = 1767225600000 + int64_t{d} * 86400000;
        // Over the 40 days a wins 1 and loses 1.01 in turn and ends at -0.2, b gains 2 on 14 days
        // and loses 0.5 on 26 for 15, and c loses 3 on 8 days and gains 1 on 32 for 8.
        const double roi = strategy == "a"   ? (d % 2 == 0 ? 1 : -1.01)
                           : strategy == "b" ? (d % 3 == 0 ? 2 : -0.5)
                                             : (d % 5 == 0 ? -3 : 1);
        // The same trade at a second threshold: one trade on the page.
        for (const std::string th : {"0.3", "0.4"}) {
          // Three strategies, 40 days and two thresholds make 240 lines a run, which hold 120
          // distinct trades. Each trade ends an hour after its entry, so it never crosses into
          // another day or month.
          trades += key + R"("interval":"1H","strategy":")" + strategy + R"(","threshold":)" + th +
                    R"(,"side":"LONG","entry_time":)" + std::to_string(entry) + R"(,"exit_time":)" +
                    std::to_string(entry + 3600000) + R"(,"entry_index":)" + std::to_string(d) +
                    R"(,"hold_bars":1,"realized_roi_pct":)" + std::to_string(roi) +
                    R"(,"exit_reason":"time_stop"})" + "\n";
        }
      }
    }
    // The day of run_at, "11" or "12", goes into the file names and keeps the second run from
    // overwriting the first.
    const std::string name = runAt.substr(8, 2);
    writeFile(dir / ("results-" + name + ".jsonl"), rows);
    writeFile(dir / ("trades-" + name + ".jsonl"), trades);
    // Gives the run's period and combination count, and names the results file it belongs to.
    writeFile(dir / ("summary-" + name + ".json"),
              "{\n  \"run_at\": \"" + runAt +
                  "\",\n  \"host\": \"h\",\n  \"candle_mode\": \"history\",\n  "
                  "\"history_days\": 40,\n  \"from\": \"2026-01-01T00:00:00Z\",\n  \"to\": "
                  "\"2026-02-10T00:00:00Z\",\n  \"combos\": 3,\n  \"output\": \"results-" +
                  name + ".jsonl\"\n}\n");
  }
}

// The two runs become two sections of one page, so most counts below are 2, or a multiple of it.
TEST(ReportPage, FiguresInTime) {
  TempDir dir;
  writeMonthLongRuns(dir.path());
  const Outcome o = runTool({dir.path().string(), "-html", (dir / "page.html").string()});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  const std::string page = readFile(dir / "page.html");
  // Per section: equity and drawdown in time, two months, the logits with the PBO on them; the
  // per-trade cumulative chart is gone.
  EXPECT_EQ(count(page, "<svg class=\"equity\""), 2u);
  EXPECT_EQ(count(page, "<svg class=\"drawdown\""), 2u);
  EXPECT_EQ(count(page, "<svg class=\"logits\""), 2u);
  EXPECT_EQ(count(page, "<text class=\"caption\""), 2u);
  EXPECT_EQ(count(page, "cumulative"), 0u);
  // Day 30 is 31 January and day 39 is 9 February, so the 40 days fall into months of 31 and 9.
  EXPECT_EQ(count(page, "<td class=\"t\">2026-01</td><td>31</td>"), 2u);
  EXPECT_EQ(count(page, "<td class=\"t\">2026-02</td><td>9</td>"), 2u);
  // 40 distinct trades a combination, though each has two lines.
  EXPECT_EQ(count(page, "120 distinct trades in 240 trade lines"), 2u);
  // The runs side by side, each with its PBO and best DSR as -json gives them.
  EXPECT_EQ(count(page, "<tr data-section="), 2u);
  const Outcome json = runTool({dir.path().string(), "-json"});
  ASSERT_EQ(json.Status, 0) << json.Stderr;
  const std::size_t at = json.Stdout.find("\"pbo\":");
  ASSERT_NE(at, std::string::npos);
  // Skips the six characters of the member name, and stod stops at the first character that is not
  // part of the number. Were the value null, stod would throw. Only the first section's figure is
  // read.
  const double pbo = std::stod(json.Stdout.substr(at + 6));
  EXPECT_NE(page.find("<td class=\"pbo\">" + formatFixed(pbo, 4) + "</td>"), std::string::npos)
      << pbo;
  const Outcome text = runTool({dir.path().string()});
  EXPECT_EQ(count(text.Stdout, "40 days; 3 combinations with a Sharpe ratio"), 2u) << text.Stdout;
  EXPECT_NE(text.Stdout.find("probability of backtest overfitting: " + formatFixed(pbo, 4) +
                             ", median logit "),
            std::string::npos)
      << text.Stdout;
  // Each series line of the Best and Worst lists has its drawdown in time.
  EXPECT_EQ(count(page, "<td class=\"ddt\">"), 2u * 2 * 3);

  // -split: the first ten before it against their ranks from it on, per section.
  const Outcome split = runTool(
      {dir.path().string(), "-split", "2026-01-21", "-html", (dir / "split.html").string()});
  // 21 January is day 20 counted from zero, so each combination has 20 trades before the split and
  // 20 from it on.
  ASSERT_EQ(split.Status, 0) << split.Stderr;
  const std::string splitPage = readFile(dir / "split.html");
  EXPECT_EQ(count(splitPage, "<table class=\"split\">"), 2u);
  EXPECT_EQ(count(split.Stdout, "split at 2026-01-21"), 2u);
}

// Thresholds that took the same trades make one ranking row, not one each.
TEST(ReportPage, ThresholdsWithTheSameFiguresShareARankingRow) {
  TempDir dir;
  std::string rows;
  for (const std::string th : {"0.3", "0.4", "0.5"}) {
    // Only 0.5 has a figure of its own, so 0.3 and 0.4 must be joined while 0.5 stays apart.
    const std::string roi = th == "0.5" ? "1" : "2";
    rows += R"({"run_at":"2026-01-05T10:00:00Z","host":"h","inst_id":"A","interval":"5m",)"
            R"("strategy":"s","threshold":)" +
            th + R"(,"metrics":{"trades":1,"wins":1,"realized_roi_pct":)" + roi + "}}\n";
  }
  writeFile(dir / "r.jsonl", rows);
  const Outcome o = runTool({(dir / "r.jsonl").string(), "-html", (dir / "page.html").string()});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  const std::string page = readFile(dir / "page.html");
  // The shared row takes ranks 1 to 2, has the first threshold's key in data-key and lists both
  // keys in data-keys, separated by a space.
  EXPECT_NE(page.find("<tr data-key=\"s|0.3|5m\" data-keys=\"s|0.3|5m s|0.4|5m\"><td>1&#8211;2</td>"
                      "<td data-col=\"strategy\" class=\"t\">s</td><td data-col=\"threshold\">0.3, "
                      "0.4</td>"),
            std::string::npos);
  // The next rank is 3, not 2: a shared row uses up one rank for each threshold in it.
  EXPECT_NE(page.find("<tr data-key=\"s|0.5|5m\"><td>3</td>"), std::string::npos);
  EXPECT_NE(page.find("share a row"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
