#!/usr/bin/env bash
# vantrel-report on a generated listing of the size researchers run: INSTRUMENTS instruments in
# three shards, two strategies at eight thresholds on all seven intervals over a window of DAYS
# days, about TRADES trade lines of the real format (a trade repeated at every threshold that took
# it, as the workers write it). Prints the input's size, then the wall time, CPU time and peak
# RSS of one report with -json (every figure, the PBO's 12,870 splits included) and of one with
# -html. Not part of `make test`.
#
#   BIN_DIR=build/release bench/report_scale_bench.sh
#   INSTRUMENTS=250 DAYS=32 TRADES=1100000 bench/report_scale_bench.sh   # the listing, ~600 MB
#
# Settings, all optional: BIN_DIR (Release build, default build/release), INSTRUMENTS (250),
# DAYS (32), TRADES (1100000), KEEP (1: keep the work directory), CHECK (1: recompute every
# figure with bench/report_check.py, which needs python3, and compare).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${BIN_DIR:-build/release}
[[ $bin_dir = /* ]] || bin_dir=$root/$bin_dir
report=$bin_dir/report/vantrel-report
instruments=${INSTRUMENTS:-250}
days=${DAYS:-32}
trades=${TRADES:-1100000}
[ -x "$report" ] || { echo "no $report: build the Release tree first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
[ "${KEEP:-0}" = 1 ] && echo "work directory: $work" || trap 'rm -rf "$work"' EXIT

# 2026-01-01T00:00:00Z; every series' trades spread over the window, each taken at the
# thresholds from a drawn one up.
awk -v n="$instruments" -v days="$days" -v want="$trades" -v dir="$work" 'BEGIN {
  srand(42)
  split("1m 3m 5m 15m 30m 1h 2h", intervals, " ")
  split("strategy1_baseline strategy2_baseline", strategies, " ")
  split("0.05 0.1 0.15 0.2 0.25 0.3 0.4 0.5", ths, " ")
  split("stop_loss break_even_lock time_stop end_of_window tp_full", reasons, " ")
  split("60 180 300 900 1800 3600 7200", secs, " ")
  start = 1767225600000; span = days * 86400000
  # Per interval at most a trade per four bars of the window; the rest spread over the others.
  for (b = 1; b < 100000; b++) {
    sum = 0
    for (v = 1; v <= 7; v++) { cap = int(span / (secs[v] * 1000) / 4); sum += b < cap ? b : cap }
    if (n * 2 * 4.5 * sum >= want) break
  }
  base = b
  for (i = 0; i < n; i++) {
    shard = i % 3; host = "worker-" shard
    res = dir "/results-" shard ".jsonl"; trd = dir "/trades-" shard ".jsonl"
    inst = "COIN" i "-USDT-SWAP"
    for (v = 1; v <= 7; v++) for (s = 1; s <= 2; s++) {
      for (k = 0; k < 8; k++) { cnt[k] = 0; win[k] = 0; roi[k] = 0 }
      windowBars = int(span / (secs[v] * 1000)); count = base < windowBars / 4 ? base : int(windowBars / 4)
      spacing = int(windowBars / count)
      for (b = 0; b < count; b++) {
        entry = start + (b * spacing + int(rand() * spacing / 2)) * secs[v] * 1000
        longest = spacing / 2 < 40 ? spacing / 2 : 40
        bars = 1 + int(rand() * longest)
        leave = entry + bars * secs[v] * 1000
        r = sprintf("%.2f", (rand() - 0.48) * 12)
        reason = reasons[1 + int(rand() * 5)]
        from = int(rand() * 8)
        for (k = from; k < 8; k++) {
          printf "{\"run_at\":\"2026-02-03T10:00:00Z\",\"host\":\"%s\",\"provider\":\"okx_public\",\"inst_id\":\"%s\",\"interval\":\"%s\",\"strategy\":\"%s\",\"threshold\":%s,\"side\":\"LONG\",\"entry_time\":%.0f,\"exit_time\":%.0f,\"entry_index\":%d,\"exit_index\":%d,\"hold_bars\":%d,\"entry_price\":100.5,\"exit_price\":101.25,\"entry_rsi\":38.5,\"entry_hist\":0.0125,\"entry_hist_slope\":0.004,\"confidence\":0.6,\"mfe_roi_pct\":4.25,\"mae_roi_pct\":-0.5,\"gross_realized_roi_pct\":%s,\"realized_roi_pct\":%s,\"tp_hits\":0,\"exit_reason\":\"%s\"}\n", host, inst, intervals[v], strategies[s], ths[k + 1], entry, leave, (entry - start) / (secs[v] * 1000), (leave - start) / (secs[v] * 1000), bars, r, r, reason > trd
          cnt[k]++; roi[k] += r; if (r > 0) win[k]++
        }
      }
      for (k = 0; k < 8; k++) {
        printf "{\"run_at\":\"2026-02-03T10:00:00Z\",\"host\":\"%s\",\"provider\":\"okx_public\",\"inst_id\":\"%s\",\"interval\":\"%s\",\"strategy\":\"%s\",\"threshold\":%s,\"candles\":3000,\"metrics\":{\"trades\":%d,\"wins\":%d,\"losses\":%d,\"win_rate\":%.4f,\"gross_realized_roi_pct\":%.2f,\"realized_roi_pct\":%.2f,\"max_drawdown_pct\":1}}\n", host, inst, intervals[v], strategies[s], ths[k + 1], cnt[k], win[k], cnt[k] - win[k], cnt[k] ? win[k] / cnt[k] : 0, roi[k], roi[k] > res
      }
    }
  }
  for (shard = 0; shard < 3; shard++) {
    f = dir "/summary-" shard ".json"
    printf "{\n  \"run_at\": \"2026-02-03T10:00:00Z\",\n  \"host\": \"worker-%d\",\n  \"candle_mode\": \"history\",\n  \"history_days\": %d,\n  \"from\": \"2026-01-01T00:00:00Z\",\n  \"to\": \"%s\",\n  \"shard\": %d,\n  \"shards\": 3,\n  \"output\": \"results-%d.jsonl\"\n}\n", shard, days, "TO", shard, shard > f
  }
}'
to=$(date -u -d "2026-01-01 + $days days" +%Y-%m-%dT%H:%M:%SZ)
sed -i "s/\"TO\"/\"$to\"/" "$work"/summary-*.json
lines=$(cat "$work"/trades-*.jsonl | wc -l)
echo "input: $instruments instruments, $days days, $lines trade lines, $(du -sh "$work" | cut -f1)"

measure() { # label, then the report's arguments
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$report" "$@" >"$work/out" 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  read -r wall user sys rss <"$work/time"
  echo "$label: wall ${wall} s, user ${user} s, system ${sys} s, peak RSS $((rss / 1024)) MB"
}
measure "-json" -json "$work"
grep -o '"days":[0-9]*,"combinations":[0-9]*,"pbo":[^,]*' "$work/out" | head -1
measure "-html" -html "$work/page.html" "$work"
if [ "${CHECK:-0}" = 1 ]; then
  "$report" -json "$work" >"$work/report.json"
  python3 "$root/bench/report_check.py" "$work" "$work/report.json"
fi
