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

const std::string fixtures = std::string(VANTREL_TEST_DATA) + "/report";

struct Outcome {
  int Status;
  std::string Stdout, Stderr;
};

Outcome runTool(const Strings& args, const std::string& stdinText = "") {
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  const int status = runReport(args, ReportIO{&in, &out, &err});
  return {status, out.str(), err.str()};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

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
  const std::string page = lower(readFile(dir / "page.html"));
  ASSERT_FALSE(page.empty());
  for (const std::string_view banned :
       {"<script", "src=", "href=", "url(", "@import", "<link", "<iframe", "<img", "<object",
        "<embed", "http:", "https:", "javascript:"}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+=)")));  // event handlers
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page.find("<style>"), std::string::npos);
  EXPECT_NE(page.find("</html>\n"), std::string::npos);
}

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
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<reason>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("evil&quot;host&#39;&lt;b&gt;"), std::string::npos);
  EXPECT_NE(page.find("bad &lt;html&gt; &amp; &quot;quotes&quot; &#xfffd;[31m"), std::string::npos);
  EXPECT_NE(page.find("data-key=\"s&lt;i&gt;|0.3|5m&amp;\""), std::string::npos);
  EXPECT_NE(page.find("&lt;reason&gt;"), std::string::npos);
  // The terminal gets no escape sequence either.
  EXPECT_NE(o.Stdout.find("bad <html> & \"quotes\" \\x1b[31m"), std::string::npos);

  EXPECT_EQ(escapeHTML("a&b<c>d\"e'f\x01g\th\xC3\xA9"),
            "a&amp;b&lt;c&gt;d&quot;e&#39;f&#xfffd;g\th\xC3\xA9");
}

TEST(ReportPage, HeaderNamesTheRunsWithTheirSummaries) {
  TempDir dir;
  const Outcome with = runTool({fixtures, "-html", (dir / "with.html").string()});
  ASSERT_EQ(with.Status, 0) << with.Stderr;
  const std::string page = readFile(dir / "with.html");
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
  for (const std::string& f : files) args.push_back(fixtures + "/" + f);
  const Outcome without = runTool(args);
  ASSERT_EQ(without.Status, 0) << without.Stderr;
  EXPECT_NE(readFile(dir / "without.html")
                .find("<td class=\"t\">2026-01-05T10:00:00Z on worker-a</td><td class=\"t\" "
                      "title=\"no summary or manifest read\">completeness unknown</td><td>?</td>"
                      "<td>?</td><td class=\"t\">?</td><td class=\"t\">not recorded</td>"),
            std::string::npos);
  EXPECT_NE(
      readFile(dir / "without.html").find("<td class=\"t\">not recorded</td><td>2 in its rows"),
      std::string::npos);
  // The summaries change the header only.
  const auto ranking = [](const std::string& text) { return text.substr(text.find("\n\n")); };
  EXPECT_EQ(ranking(with.Stdout), ranking(without.Stdout));
}

// Each data row of the text table, by column name.
std::vector<std::map<std::string, std::string>> tableRows(const std::string& text) {
  std::vector<std::map<std::string, std::string>> rows;
  Strings head;
  for (const std::string& line : lines(text)) {
    std::istringstream fields(line);
    Strings f{std::istream_iterator<std::string>(fields), {}};
    if (!f.empty() && f[0] == "rank") {
      head = f;
      continue;
    }
    if (line.empty()) head.clear();
    if (head.empty() || f.size() != head.size()) continue;
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < f.size(); ++i) row[head[i]] = f[i];
    rows.push_back(row);
  }
  return rows;
}

TEST(ReportPage, HeatmapsAndTableShowTheTextTablesNumbers) {
  TempDir dir;
  const Outcome o = runTool({fixtures, "-html", (dir / "page.html").string(), "-sort", "sharpe"});
  ASSERT_EQ(o.Status, 0) << o.Stderr;
  const std::string page = readFile(dir / "page.html");
  const auto rows = tableRows(o.Stdout);
  ASSERT_EQ(rows.size(), 8u);
  for (const std::string metric : {"total_roi", "dsr", "sharpe"}) {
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
      ASSERT_NE(at, std::string::npos) << metric << " " << value;
      const std::string g = page.substr(at, page.find("</g>", at) - at);
      EXPECT_NE(g.find(">" + value + "</text>"), std::string::npos) << g;
    }
    const std::size_t tr = page.find("<tr data-key=\"" + key + "\">");
    ASSERT_NE(tr, std::string::npos);
    const std::string line = page.substr(tr, page.find("</tr>", tr) - tr);
    for (const auto& [column, value] : r) {
      if (column == "rank") continue;
      EXPECT_NE(line.find("data-col=\"" + column + "\""), std::string::npos) << column;
      EXPECT_NE(line.find(">" + value + "</td>"), std::string::npos) << column << " " << value;
    }
  }
}

}  // namespace
}  // namespace vantrel
