#!/usr/bin/env bash
# The whole offline replay: a store written by vantrel-store-fill (INSTRUMENTS instruments, all
# seven intervals, DAYS days of history), replayed with -offline at each of JOBS. Prints wall
# time, candles per second and peak RSS per -jobs value (the median-wall run of REPEAT), and the
# load average before each, since other work on the machine moves the figures. Checks that every
# -jobs value wrote the same rows and trades. Not part of `make test`.
#
#   BIN_DIR=build/release bench/offline_bench.sh
#
# Settings, all optional: BIN_DIR (Release build, default build/release), INSTRUMENTS (20),
# DAYS (30), JOBS ("1 2"), REPEAT (5), KEEP (1: keep the work directory).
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

for f in "$vantrel" "$fill"; do
  if [ ! -x "$f" ]; then
    echo "missing $f; build it first:" >&2
    echo "  cmake --build $bin_dir --target vantrel vantrel-store-fill" >&2
    exit 2
  fi
done
for tool in jq /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

work=$(mktemp -d)
if [ "${KEEP:-0}" = 1 ]; then echo "work directory: $work"; else trap 'rm -rf "$work"' EXIT; fi

"$fill" --store "$work/candles.db" --instruments "$instruments" --history-days "$days" >&2

args=(-store "$work/candles.db" -offline -max-symbols "$instruments" -candle-mode history
  -history-days "$days" -page-limit 300 -trades-out trades.jsonl)

printf '%-6s %10s %14s %12s %s\n' jobs wall_s candles_per_s peak_rss_mb load_avg_1m_before
for jobs in $jobs_list; do
  dir=$work/jobs-$jobs
  mkdir -p "$dir"
  : >"$dir/times"
  for ((i = 0; i < repeat; i++)); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    (cd "$dir" && /usr/bin/time -f '%e %M' -o time.txt "$vantrel" "${args[@]}" -jobs "$jobs" \
      -out rows.jsonl >summary.json)
    echo "$(cat "$dir/time.txt") $load" >>"$dir/times"
  done
  # Candles replayed: each series once, not once per combination.
  candles=$(jq -s '[.[] | select(.error == null) | {k: (.inst_id + " " + .interval), c: .candles}]
    | unique_by(.k) | map(.c) | add // 0' "$dir/rows.jsonl")
  read -r wall rss load < <(sort -n "$dir/times" | sed -n "$(((repeat + 1) / 2))p")
  printf '%-6s %10.2f %14.0f %12.1f %s\n' "$jobs" "$wall" "$(echo "$candles / $wall" | bc -l)" \
    "$(echo "$rss / 1024" | bc -l)" "$load"
done

first=$(set -- $jobs_list; echo "$1")
for jobs in $jobs_list; do
  for f in rows.jsonl trades.jsonl; do
    if ! cmp -s <(jq -c 'del(.run_at)' "$work/jobs-$first/$f") <(jq -c 'del(.run_at)' "$work/jobs-$jobs/$f"); then
      echo "-jobs $jobs wrote another $f than -jobs $first" >&2
      exit 1
    fi
  done
done
