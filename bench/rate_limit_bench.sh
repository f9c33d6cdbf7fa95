#!/usr/bin/env bash
# Four workers on one machine against a simulator that enforces the exchange's per-address
# limits: 429s, failure rows, rows against one unlimited worker, and wall time against the
# limit's floor. Not part of `make test` (each case takes tens of seconds).
#
#   BIN_DIR=build/release bench/rate_limit_bench.sh
#   BEFORE=/path/to/an/older/vantrel bench/rate_limit_bench.sh   # the same cases with it too
#
# Settings, all optional: BIN_DIR (Release build, default build/release), BEFORE (another
# vantrel binary to compare), WORKERS (default 4), DAYS (history look-back, default 3),
# INSTRUMENTS (entries in the simulator's listing, default 8: 6 live USDT swaps, of which shard 1
# of 4 holds none; 12 gives 8, spread over all four shards), KEEP (1: keep the work directory).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${BIN_DIR:-build/release}
[[ $bin_dir = /* ]] || bin_dir=$root/$bin_dir
vantrel=$bin_dir/main/vantrel
sim=$bin_dir/tools/exchange-sim/vantrel-exchange-sim
before=${BEFORE:-}
workers=${WORKERS:-4}
days=${DAYS:-3}
instruments=${INSTRUMENTS:-8}

for f in "$vantrel" "$sim" ${before:+"$before"}; do
  [ -x "$f" ] || { echo "missing $f; build it first (make build)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "curl is needed to read the simulator's counters" >&2; exit 2; }

source "$root/bench/lib.sh"
work_dir vantrel-rate-bench

# A fresh simulator per case, so that its counters are the case's alone.
start_case_sim() { start_sim "$sim" --instruments="$instruments" "$@"; }
stat_of() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" <<<"$2"; }

# Rows without what differs between runs and hosts, sorted.
comparable() { sed -E 's/"run_at":"[^"]*","host":"[^"]*",//' "$@" | LC_ALL=C sort; }

history=(-candle-mode history -history-days "$days")
recent=(-candle-mode recent)

# run_case NAME BINARY MODE: WORKERS workers side by side against a limiting simulator.
run_case() {
  local name=$1 exe=$2 mode=$3 dir=$work/$1-$3
  local -a opts
  if [ "$mode" = history ]; then opts=("${history[@]}"); else opts=("${recent[@]}"); fi
  mkdir -p "$dir"
  start_case_sim --rate-limits=on
  local -a extra=()
  # An older binary knows no rate options.
  if "$exe" -h 2>&1 | grep -q -- '-rate-file'; then extra=(-rate-file "$dir/rate"); fi
  local t0 t1 pids=()
  t0=$(date +%s.%N)
  for ((i = 0; i < workers; i++)); do
    "$exe" -base-url "$origin" -shard "$i" -shards "$workers" "${opts[@]}" "${extra[@]}" \
      -out "$dir/rows-$i.jsonl" >"$dir/summary-$i.json" 2>"$dir/err-$i.txt" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  t1=$(date +%s.%N)
  local stats
  stats=$(curl -s "$origin/__sim/stats")
  stop_sim
  local candles listings limited failures lost same
  candles=$(stat_of candle_requests "$stats")
  listings=$(stat_of listing_requests "$stats")
  limited=$(stat_of rate_limited "$stats")
  failures=$(cat "$dir"/rows-*.jsonl | grep -c '"error"' || true)
  # Series given up after refusals, as opposed to series too short for the grid.
  lost=$(cat "$dir"/rows-*.jsonl | grep -c '"error":"okx code=50011' || true)
  if [ -f "$work/reference-$mode.txt" ]; then
    comparable "$dir"/rows-*.jsonl >"$dir/rows.txt"
    if cmp -s "$dir/rows.txt" "$work/reference-$mode.txt"; then same=yes; else same=no; fi
  else
    same=-
  fi
  local rows wall floor
  rows=$(cat "$dir"/rows-*.jsonl | wc -l)
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  # History candles: 20 per 2 s; recent candles: 40 per 2 s.
  if [ "$mode" = history ]; then
    floor=$(awk -v n="$candles" 'BEGIN { printf "%.1f", n / 10 }')
  else
    floor=$(awk -v n="$candles" 'BEGIN { printf "%.1f", n / 20 }')
  fi
  printf '| %s | %s | %s | %s | %s | %s (%s) | %s | %s | %s |\n' "$name" "$mode" "$candles" \
    "$listings" "$limited" "$failures" "$lost" "$rows" "$same" "$wall s (floor $floor s)"
}

# The reference: one worker, no limits enforced, the rows every case must reproduce.
for mode in history recent; do
  start_case_sim
  if [ "$mode" = history ]; then opts=("${history[@]}"); else opts=("${recent[@]}"); fi
  "$vantrel" -base-url "$origin" "${opts[@]}" -rate-file "$work/reference-rate" \
    -out "$work/reference-$mode.jsonl" >/dev/null
  stop_sim
  comparable "$work/reference-$mode.jsonl" >"$work/reference-$mode.txt"
done

echo "$workers workers side by side, $instruments listed instruments x 7 intervals; history mode: $days days"
echo
echo "| binary | mode | candle requests | listing requests | 429s | failure rows (of them after 429s) | rows | rows = one unlimited worker | wall time (floor: candle requests / allowance per s) |"
echo "|---|---|---|---|---|---|---|---|---|"
for mode in history recent; do
  [ -n "$before" ] && run_case before "$before" "$mode"
  run_case after "$vantrel" "$mode"
done
