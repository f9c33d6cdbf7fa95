#!/usr/bin/env bash
# Loads a page made by vantrel-report in headless Chromium and checks the DOM the browser built:
# the page is there whole, holds no script, and its heatmap cells and ranking rows carry the
# numbers of the text table. Without Chromium the test is skipped (status 77), or fails when CI
# is set. CHROMIUM names the browser; otherwise chromium on PATH.
# Usage: report_browser_test.sh VANTREL_REPORT INPUT...
set -euo pipefail
tool=$1
shift
browser=${CHROMIUM:-$(command -v chromium || echo /usr/bin/chromium)}
if [ ! -x "$browser" ]; then
  echo "no browser at $browser (apt-get install chromium, or set CHROMIUM)"
  case ${CI:-} in "" | 0 | false) exit 77 ;; *) echo "FAIL: CI is set: no skipping" >&2; exit 1 ;; esac
fi
# The sandbox cannot start as root; everyone else keeps it.
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" "$@" -html "$work/page.html" >"$work/table.txt"
mkdir "$work/profile"
if ! timeout 120 "$browser" --headless "${sandbox[@]}" --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --dump-dom "file://$work/page.html" \
  >"$work/dom.html" 2>"$work/browser.log"; then
  cat "$work/browser.log" >&2
  echo "FAIL: the browser did not load the page" >&2
  exit 1
fi

source "$(dirname "$0")/support/deploy_lib.sh"
check "the page ends with its footer" grep -q '<footer>vantrel-report</footer>' "$work/dom.html"
check "no script element" bash -c '! grep -qi "<script" "$1"' _ "$work/dom.html"
# The figures in time: equity and drawdown charts with their lines, the months, the PBO (a
# histogram, or why there is none), each trade counted once; no per-trade cumulative chart.
for chart in equity drawdown; do
  lines=$(grep -o "<svg class=\"$chart\"" "$work/dom.html" | wc -l)
  check "a $chart chart per section, found $lines" test "$lines" -ge 1
done
check "equity lines drawn" grep -q '<polyline data-strategy="equal-weight book of all' "$work/dom.html"
check "a month table" grep -q '<table class="months">' "$work/dom.html"
check "the PBO shown or explained" grep -qE '<svg class="logits"|PBO: not defined' "$work/dom.html"
check "trades counted once" grep -q 'distinct trades in [0-9]* trade lines' "$work/dom.html"
check "no cumulative chart" bash -c '! grep -q "class=\"cumulative\"" "$1"' _ "$work/dom.html"
ddt=$(grep -o '<td class="ddt">' "$work/dom.html" | wc -l)
check "drawdown in time beside the best and worst series, found $ddt" test "$ddt" -gt 0

# The text table: rank strategy threshold interval series trades total_roi sharpe sortino
# profit_factor psr dsr, from its header line to the first empty line.
awk '/^rank /{on=1; next} /^$/{on=0} on' "$work/table.txt" >"$work/rows.txt"
rows=$(wc -l <"$work/rows.txt")
check "the table has rows" test "$rows" -gt 0
for metric in total_roi dsr sharpe; do
  cells=$(grep -o "<g class=\"cell\" data-metric=\"$metric\"" "$work/dom.html" | wc -l)
  check "$rows $metric cells, found $cells" test "$cells" -eq "$rows"
done
while read -r _ strategy threshold interval _ _ totalROI sharpe _ _ _ dsr; do
  key="$strategy|$threshold|$interval"
  for pair in "total_roi=$totalROI" "dsr=$dsr" "sharpe=$sharpe"; do
    metric=${pair%%=*}
    value=${pair#*=}
    check "$metric cell of $key is $value" \
      grep -qF "data-metric=\"$metric\" data-key=\"$key\" data-value=\"$value\"><title>" \
      "$work/dom.html"
  done
  # Thresholds with the very same figures share a row that names every key.
  line=$(grep -F "<tr data-key=\"$key\">" "$work/dom.html" ||
    grep -E "<tr data-key=[^>]* data-keys=\"([^\"]* )?$(printf '%s' "$key" | sed 's/[.|]/\\&/g')( [^\"]*)?\">" \
      "$work/dom.html" || true)
  cell=${line#*data-col=\"total_roi\"}
  cell=${cell%%</td>*}
  check "ranking row of $key shows total_roi $totalROI" test "${cell#*>}" = "$totalROI"
done <"$work/rows.txt"

if [ "$fail" -ne 0 ]; then
  exit 1
fi
echo "ok: $rows ranking rows agree with the page in $("$browser" --version 2>/dev/null || echo chromium)"
