#!/usr/bin/env bash
# The whole offline replay: a store written by vantrel-store-fill (INSTRUMENTS instruments, all
# seven intervals, DAYS days of history), replayed with -offline at each of JOBS. Prints wall
# time, CPU time (user and system), candles per second end to end and peak RSS per -jobs value
# (the median-wall run of REPEAT, with the fastest and slowest), and the load average before
# each, since other work on the machine moves the figures. Then, when perf is installed, where the time of one -jobs 1 run
# goes: the store (SQLite or libpq and the store's own code), the engine (indicators and
# replay), the output (encoding and writing rows and trades) and the rest (allocator, kernel,
# start-up). Checks that every -jobs value wrote the same rows and trades. Not part of
# `make test`.
#
#   BIN_DIR=build/release bench/offline_bench.sh
#   INSTRUMENTS=250 DAYS=30 bench/offline_bench.sh     # the whole listing, about 18 M candles
#
# Settings, all optional: BIN_DIR (Release build, default build/release), INSTRUMENTS (20),
# DAYS (30), JOBS ("1 2"), REPEAT (5), KEEP (1: keep the work directory), STORE (a store filled
# before, used as it is instead of filling one), TRADES (1: write the trade lines too).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${BIN_DIR:-build/release}
[[ $bin_dir = /* ]] || bin_dir=$root/$bin_dir
vantrel=$bin_dir/main/vantrel
fill=$bin_dir/tools/exchange-sim/vantrel-store-fill
instruments=${INSTRUMENTS:-20}
days=${DAYS:-30}
jobs_list=${JOBS:-1 2}
repeat=${REPEAT:-5}

source "$root/bench/lib.sh"
require_built "$bin_dir" "vantrel vantrel-store-fill" "$vantrel" "$fill"
require_tools jq /usr/bin/time

work=$(mktemp -d)
if [ "${KEEP:-0}" = 1 ]; then echo "work directory: $work"; else trap 'rm -rf "$work"' EXIT; fi

store=${STORE:-$work/candles.db}
if [ -z "${STORE:-}" ]; then
  "$fill" --store "$store" --instruments "$instruments" --history-days "$days" >&2
fi

args=(-store "$store" -offline -max-symbols "$instruments" -candle-mode history
  -history-days "$days" -page-limit 300)
# Trade lines outnumber the rows forty to one: they are the output's cost when asked for.
[ "${TRADES:-0}" = 1 ] && args+=(-trades-out trades.jsonl)

printf '%-6s %10s %16s %8s %14s %12s %s\n' jobs wall_s "(min-max)" cpu_s candles_per_s \
  peak_rss_mb load_avg_1m_before
for jobs in $jobs_list; do
  dir=$work/jobs-$jobs
  mkdir -p "$dir"
  : >"$dir/times"
  for ((i = 0; i < repeat; i++)); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    (cd "$dir" && /usr/bin/time -f '%e %M %U %S' -o time.txt "$vantrel" "${args[@]}" -jobs "$jobs" \
      -out rows.jsonl >summary.json)
    echo "$(cat "$dir/time.txt") $load" >>"$dir/times"
  done
  # Candles replayed: each series once, not once per combination.
  candles=$(jq -s '[.[] | select(.error == null) | {k: (.inst_id + " " + .interval), c: .candles}]
    | unique_by(.k) | map(.c) | add // 0' "$dir/rows.jsonl")
  read -r wall rss user sys load < <(sort -n "$dir/times" | sed -n "$(((repeat + 1) / 2))p")
  spread=$(sort -n "$dir/times" | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.2f-%.2f", lo, hi}')
  printf '%-6s %10.2f %16s %8.2f %14.0f %12.1f %s\n' "$jobs" "$wall" "($spread)" \
    "$(echo "$user + $sys" | bc -l)" "$(echo "$candles / $wall" | bc -l)" "$(echo "$rss / 1024" | bc -l)" \
    "$load"
done

# Shares of the time of one -jobs 1 run, by the function each sample was taken in.
if command -v perf >/dev/null && [ "${SHARES:-1}" = 1 ]; then
  dir=$work/perf
  mkdir -p "$dir"
  (cd "$dir" && perf record -q -F 499 -o perf.data "$vantrel" "${args[@]}" -jobs 1 \
    -out rows.jsonl >/dev/null 2>&1 &&
    perf report -q -i perf.data --no-children --sort dso,sym --stdio 2>/dev/null) |
    awk '
      /^ *[0-9.]+%/ {
        share = $1 + 0; line = $0
        # The kernel'"'"'s side of reading the file and of writing the output counts with them.
        if (line ~ /sqlite3|libpq|PackedBlock|takeNewest|mergeNewest|Block|[Ss]tore|walkHistory|WalkCandles|pageOf|pread|_copy_to_iter|filemap_|vfs_read|ext4_file_read_iter|xas_load/) store += share
        else if (line ~ /libc_write|vfs_write|copy_folio_from_iter|ext4_buffered_write|generic_perform_write|ext4_da_write/) output += share
        else if (line ~ /Indicator|SeriesReplay|simulate|manage|[Bb]acktest|rsi|ema|macd|Metric|replaySeries|Signal|Position/) engine += share
        else if (line ~ /encode|Writer|[Ww]rite|Row|Trade|Summary|to_chars|format|json|Json|append/) output += share
        else rest += share
      }
      END { printf "time shares (-jobs 1): store %.0f %%, engine %.0f %%, output %.0f %%, rest %.0f %%\n", store, engine, output, rest }'
fi

first=$(set -- $jobs_list; echo "$1")
for jobs in $jobs_list; do
  for f in rows.jsonl trades.jsonl; do
    [ -f "$work/jobs-$first/$f" ] || continue
    if ! cmp -s <(jq -c 'del(.run_at)' "$work/jobs-$first/$f") <(jq -c 'del(.run_at)' "$work/jobs-$jobs/$f"); then
      echo "-jobs $jobs wrote another $f than -jobs $first" >&2
      exit 1
    fi
  done
done
