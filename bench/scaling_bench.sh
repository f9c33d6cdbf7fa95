#!/usr/bin/env bash
# How an offline replay scales with -jobs over a large listing: a store that vantrel-store-fill
# writes once (INSTRUMENTS instruments, all seven intervals, DAYS days; by default a year of
# 100 instruments, 86 million candles, 3.5 GB) and keeps in CACHE for later runs, replayed with
# -offline at each -jobs of JOBS, ROUNDS rounds interleaved (every -jobs once a round), since
# other work on the machine moves the figures. Prints per -jobs value the median wall time with
# the fastest and slowest round, the speed-up over the first -jobs value (medians), candles per
# second, CPU time, minor page faults and the peak RSS, then the load average over the
# measurement. Checks that every -jobs value wrote the same rows. Not part of `make test`.
#
#   bench/scaling_bench.sh                                  # the year-long listing
#   INSTRUMENTS=250 DAYS=30 MAX_PAGES=0 bench/scaling_bench.sh   # the 30-day listing
#
# Settings, all optional: BIN_DIR (Release build, default build/release), INSTRUMENTS (100),
# DAYS (365), MAX_PAGES (2000: enough pages for a year of 1m candles; 0 the automatic budget),
# JOBS ("1 2 4 8 <cores>"), ROUNDS (5), CACHE (the folder of filled stores, default
# ${XDG_CACHE_HOME:-~/.cache}/vantrel-bench), KEEP (1: keep the work directory).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${BIN_DIR:-build/release}
[[ $bin_dir = /* ]] || bin_dir=$root/$bin_dir
vantrel=$bin_dir/main/vantrel
fill=$bin_dir/tools/exchange-sim/vantrel-store-fill
instruments=${INSTRUMENTS:-100}
days=${DAYS:-365}
max_pages=${MAX_PAGES:-2000}
jobs_list=${JOBS:-1 2 4 8 $(nproc)}
rounds=${ROUNDS:-5}
cache=${CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrel-bench}

source "$root/bench/lib.sh"
require_built "$bin_dir" "vantrel vantrel-store-fill" "$vantrel" "$fill"
require_tools jq /usr/bin/time

# A store is used only once its fill has finished: an interrupted fill is started again.
mkdir -p "$cache"
store=$cache/listing-${instruments}x${days}.db
if [ ! -f "$store.filled" ]; then
  rm -f "$store" "$store-wal" "$store-shm"
  "$fill" --store "$store" --instruments "$instruments" --history-days "$days" >&2
  touch "$store.filled"
fi

work=$(mktemp -d)
if [ "${KEEP:-0}" = 1 ]; then echo "work directory: $work"; else trap 'rm -rf "$work"' EXIT; fi

args=(-store "$store" -offline -max-symbols "$instruments" -candle-mode history
  -history-days "$days" -page-limit 300 -max-pages "$max_pages")

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 0; r < rounds; r++)); do
  for jobs in $jobs_list; do
    dir=$work/jobs-$jobs
    mkdir -p "$dir"
    (cd "$dir" && /usr/bin/time -f '%e %U %S %M %R' -o time.txt "$vantrel" "${args[@]}" \
      -jobs "$jobs" -out rows.jsonl >summary.json)
    cat "$dir/time.txt" >>"$dir/times"
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

first=$(set -- $jobs_list; echo "$1")
# Candles replayed: each series once, not once per combination.
candles=$(jq -s '[.[] | select(.error == null) | {k: (.inst_id + " " + .interval), c: .candles}]
  | unique_by(.k) | map(.c) | add // 0' "$work/jobs-$first/rows.jsonl")
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
base=$(cut -d' ' -f1 "$work/jobs-$first/times" | median)

echo "$candles candles in $instruments instruments x $days days, $rounds rounds interleaved"
printf '%-6s %8s %14s %8s %14s %8s %10s %12s\n' jobs wall_s "(min-max)" speedup candles_per_s \
  cpu_s minflt peak_rss_mb
for jobs in $jobs_list; do
  t=$work/jobs-$jobs/times
  wall=$(cut -d' ' -f1 "$t" | median)
  spread=$(cut -d' ' -f1 "$t" | sort -n | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.2f-%.2f", lo, hi}')
  cpu=$(awk '{print $2 + $3}' "$t" | median)
  faults=$(cut -d' ' -f5 "$t" | median)
  rss=$(cut -d' ' -f4 "$t" | sort -n | tail -1)
  printf '%-6s %8.2f %14s %8.2f %14.0f %8.2f %10d %12.0f\n' "$jobs" "$wall" "($spread)" \
    "$(echo "$base / $wall" | bc -l)" "$(echo "$candles / $wall" | bc -l)" "$cpu" "$faults" \
    "$(echo "$rss / 1024" | bc -l)"
done
echo "load average (1, 5, 15 min): $load_before before, $load_after after"

for jobs in $jobs_list; do
  if ! cmp -s <(jq -c 'del(.run_at)' "$work/jobs-$first/rows.jsonl") \
    <(jq -c 'del(.run_at)' "$work/jobs-$jobs/rows.jsonl"); then
    echo "-jobs $jobs wrote other rows than -jobs $first" >&2
    exit 1
  fi
done
