#!/usr/bin/env bash
# Whole runs of vantrel against the local exchange simulator, measured against their pacing
# floor: the pauses a run must make (80 ms after each fetched series, 80 ms between history
# pages, the retry pauses, the waits for the exchange's rate limit). Prints one table; not part of `make test`.
#
#   BIN_DIR=build/release bench/run_bench.sh
#
# Settings, all optional: BIN_DIR (Release build, default build/release), PROFILE (auto, perf,
# callgrind or none: how CPU time is split between fetching and the grid), WARMUP (1: one
# unmeasured run first, so that the simulator has made its price paths and the binaries are in
# the page cache), REPEAT (measured runs per mode; the table shows the one with the median
# ratio), KEEP (1: keep the work directory with every file the runs wrote).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=${BIN_DIR:-build/release}
[[ $bin_dir = /* ]] || bin_dir=$root/$bin_dir
vantrel=$bin_dir/main/vantrel
sim=$bin_dir/tools/exchange-sim/vantrel-exchange-sim
profile=${PROFILE:-auto}
warmup=${WARMUP:-1}
repeat=${REPEAT:-1}
instruments=40  # enough live USDT swaps in the listing that -max-symbols 20 finds 20

for f in "$vantrel" "$sim"; do
  if [ ! -x "$f" ]; then
    echo "missing $f; build it first:" >&2
    echo "  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release" >&2
    echo "  cmake --build build/release --target vantrel vantrel-exchange-sim" >&2
    exit 2
  fi
done
if [ ! -x /usr/bin/time ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y -q time >/dev/null
fi
command -v curl >/dev/null || { echo "curl is needed to read the simulator's counters" >&2; exit 2; }

source "$root/bench/lib.sh"
work_dir vantrel-bench

# Interposed on the measured run: wall and CPU time inside each request, and every pause asked
# for and actually slept, so that the run's wall time can be taken apart without changing it.
cat >"$work/probe.cpp" <<'EOF'
#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

double seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

struct Totals {
  long requests = 0;
  double requestWall = 0, requestCpu = 0;
  long pauses = 0, seriesPauses = 0;
  double pauseAsked = 0, pauseSlept = 0, retryAsked = 0, limitAsked = 0;
} totals;

}  // namespace

extern "C" int curl_easy_perform(void* handle) {
  using Fn = int (*)(void*);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "curl_easy_perform"));
  const double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_THREAD_CPUTIME_ID);
  const int rc = real(handle);
  totals.requests++;
  totals.requestWall += seconds(CLOCK_MONOTONIC) - wall;
  totals.requestCpu += seconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
  return rc;
}

extern "C" int nanosleep(const timespec* asked, timespec* left) {
  using Fn = int (*)(const timespec*, timespec*);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
  const double start = seconds(CLOCK_MONOTONIC);
  const int rc = real(asked, left);
  const double want = seconds(*asked);
  totals.pauses++;
  totals.pauseAsked += want;
  totals.pauseSlept += seconds(CLOCK_MONOTONIC) - start;
  // Retry pauses are whole steps of 500 ms (candles) or 700 ms (listing); any other length is
  // a wait for the rate limit.
  const long ms = asked->tv_nsec % 1'000'000 != 0
                      ? -1
                      : asked->tv_sec * 1000 + asked->tv_nsec / 1'000'000;
  if (ms == 80) {
    totals.seriesPauses++;
  } else if (ms > 0 && (ms % 500 == 0 || ms % 700 == 0) && ms <= 2100) {
    totals.retryAsked += want;
  } else {
    totals.limitAsked += want;
  }
  return rc;
}

__attribute__((destructor)) static void report() {
  const char* path = std::getenv("VANTREL_PROBE_OUT");
  if (path == nullptr) return;
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::fprintf(f, "requests %ld\nrequest_wall %.6f\nrequest_cpu %.6f\n", totals.requests,
               totals.requestWall, totals.requestCpu);
  std::fprintf(f, "pauses %ld\npauses_80ms %ld\npause_asked %.6f\npause_slept %.6f\n",
               totals.pauses, totals.seriesPauses, totals.pauseAsked, totals.pauseSlept);
  std::fprintf(f, "retry_asked %.6f\nlimit_asked %.6f\ncpu %.6f\n", totals.retryAsked,
               totals.limitAsked,
               seconds(ru.ru_utime) + seconds(ru.ru_stime));
  std::fclose(f);
}
EOF
"${CXX:-c++}" -O2 -shared -fPIC -o "$work/probe.so" "$work/probe.cpp" -ldl

if [ "$profile" = auto ]; then
  if perf record -q -o "$work/perf.check" true >/dev/null 2>&1; then
    profile=perf
  elif command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
    profile=callgrind
  else
    profile=none
  fi
fi

start_sim "$sim" --instruments=$instruments
base=$origin
ticks=$(getconf CLK_TCK)

stat_of() { grep -o "\"$2\":[0-9]*" "$1" | head -n 1 | cut -d: -f2; }
probe_of() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
sim_cpu() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$sim_pid/stat"; }
calc() { awk "BEGIN { printf \"$1\", $2 }" | sed 's/^-\(0\.0*\)$/\1/'; }

# The listing's own bytes, so that the counters' body bytes can be shared out per candle page.
listing_gzip=$(curl -s -o /dev/null -w '%{size_download}' -H 'Accept-Encoding: gzip, deflate' \
  "$base/api/v5/public/instruments?instType=SWAP")
listing_plain=$(curl -s -o /dev/null -w '%{size_download}' \
  "$base/api/v5/public/instruments?instType=SWAP")
# Percent of the profile's samples (or instructions) that fall in a function and its callees.
share() {  # share <report> <function name>
  awk -v f="$2" 'index($0, f) { for (i = 1; i <= NF; i++) if ($i ~ /%\)?$/) { gsub(/[(%)]/, "", $i); print $i; exit } }' "$1"
}

# One measured run, repetition k of <name>: the simulator's counters and CPU before and after,
# the run under /usr/bin/time with the probe, and its ratio on standard output.
timed_run() {  # timed_run <name> <k> <vantrel options...>
  local name=$1 k=$2
  shift 2
  local f=$work/$name.$k
  curl -s "$base/__sim/stats" >"$f.stats0"
  sim_cpu >"$f.simcpu0"
  date +%s%N >"$f.t0"
  /usr/bin/time -v -o "$f.time" env LD_PRELOAD="$work/probe.so" VANTREL_PROBE_OUT="$f.probe" \
    "$vantrel" -base-url "$base" -rate-file "$work/rate" "$@" -out "$f.jsonl" >"$f.summary"
  date +%s%N >"$f.t1"
  sim_cpu >"$f.simcpu1"
  curl -s "$base/__sim/stats" >"$f.stats1"

  local requests attempted gridded
  requests=$(($(stat_of "$f.stats1" candle_requests) - $(stat_of "$f.stats0" candle_requests)))
  # Series: distinct symbol and interval pairs; a failed one has a row with an error member.
  attempted=$(grep -o '"inst_id":"[^"]*","interval":"[^"]*"' "$f.jsonl" | sort -u | wc -l)
  gridded=$(grep -v '"error":' "$f.jsonl" | grep -o '"inst_id":"[^"]*","interval":"[^"]*"' |
    sort -u | wc -l)
  # 80 ms after each series that reached the grid, 80 ms after every history page but the last
  # of its walk, the retry pauses and the waits for the rate limit.
  calc "%.3f" "0.08 * $gridded + 0.08 * ($requests - $attempted) + \
    $(probe_of "$f.probe" retry_asked) + $(probe_of "$f.probe" limit_asked)" >"$f.pauses"
  echo "$requests $attempted $gridded" >"$f.counts"
  calc "%.4f\n" "($(cat "$f.t1") - $(cat "$f.t0")) / 1e9 / $(cat "$f.pauses")"
}

# measure <name> <vantrel options...>: REPEAT measured runs, then the table's figures from the
# run with the median ratio, in the variables <name>_<key>.
measure() {
  local name=$1
  shift
  if [ "$warmup" = 1 ]; then
    "$vantrel" -base-url "$base" -rate-file "$work/rate" "$@" -out "$work/$name.warmup.jsonl" >/dev/null
  fi
  local k ratios=""
  for k in $(seq 1 "$repeat"); do
    ratios+="$(timed_run "$name" "$k" "$@") $k"$'\n'
  done
  k=$(printf %s "$ratios" | sort -n | awk -v n="$repeat" 'NR == int((n + 1) / 2) { print $2 }')
  local f=$work/$name.$k p=$work/$name.$k.probe s0=$work/$name.$k.stats0 s1=$work/$name.$k.stats1
  local requests attempted gridded
  read -r requests attempted gridded <"$f.counts"
  local pauses wall cpu wait
  pauses=$(cat "$f.pauses")
  wall=$(calc "%.3f" "($(cat "$f.t1") - $(cat "$f.t0")) / 1e9")
  cpu=$(probe_of "$p" cpu)
  wait=$(calc "%.3f" "$(probe_of "$p" request_wall) - $(probe_of "$p" request_cpu)")

  local fetch_share="" grid_share=""
  case $profile in
    perf)
      perf record -q -F 10000 --call-graph dwarf,8192 -m 1024 -o "$work/$name.perf" -- \
        "$vantrel" -base-url "$base" -rate-file "$work/rate" "$@" -out "$work/$name.profile.jsonl" >/dev/null \
        2>"$work/$name.perf.err"
      perf report -i "$work/$name.perf" --children --sort symbol -g none --stdio \
        >"$work/$name.report" 2>/dev/null
      ;;
    callgrind)
      valgrind -q --tool=callgrind --callgrind-out-file="$work/$name.callgrind" \
        "$vantrel" -base-url "$base" -rate-file "$work/rate" "$@" -out "$work/$name.profile.jsonl" >/dev/null
      callgrind_annotate --inclusive=yes "$work/$name.callgrind" >"$work/$name.report" 2>/dev/null
      ;;
  esac
  if [ "$profile" != none ]; then
    # The loop's time outside fetching and pausing is the grid: simulate, the rows, the lines,
    # the sums.
    local loop fetch pause
    fetch=$(share "$work/$name.report" "vantrel::candleSeries")
    loop=$(share "$work/$name.report" "::replayAll")
    pause=$(share "$work/$name.report" "nanosleep")
    if [ -z "$loop" ]; then
      loop=$(calc "%.2f" "${fetch:-0} + 0${pause} + \
        0$(share "$work/$name.report" "vantrel::simulate") + \
        0$(share "$work/$name.report" "vantrel::LineWriter::write")")
    fi
    # The pauses' own CPU (entering and leaving the sleep) is neither: the pauses between pages
    # come out of the fetching, those after each series out of the loop.
    local series_pause
    series_pause=$(calc "%.4f" "0${pause} * $gridded / ($gridded + $requests - $attempted)")
    fetch_share=$(calc "%.4f" "${fetch:-0} - (0${pause} - $series_pause)")
    grid_share=$(calc "%.4f" "$loop - ${fetch:-0} - $series_pause")
  fi

  printf -v "${name}_series" %s "$gridded/$attempted"
  printf -v "${name}_requests" %s "$requests"
  printf -v "${name}_pauses" %s "$pauses"
  printf -v "${name}_retry" %s "$(calc "%.3f" "$(probe_of "$p" retry_asked)")"
  printf -v "${name}_limit" %s "$(calc "%.3f" "$(probe_of "$p" limit_asked)")"
  printf -v "${name}_wall" %s "$wall"
  printf -v "${name}_ratio" %s "$(calc "%.4f" "$wall / $pauses")"
  printf -v "${name}_ratios" %s "$(printf %s "$ratios" | awk '{ print $1 }' | sort -n | paste -sd' ')"
  printf -v "${name}_wait" %s "$wait"
  printf -v "${name}_cpu" %s "$(calc "%.3f" "$cpu")"
  printf -v "${name}_oversleep" %s \
    "$(calc "%.3f" "$(probe_of "$p" pause_slept) - $(probe_of "$p" pause_asked)")"
  printf -v "${name}_rest" %s "$(calc "%.3f" "$wall - $(probe_of "$p" pause_slept) - $wait - $cpu")"
  printf -v "${name}_own_ratio" %s "$(calc "%.4f" "($wall - $wait) / $pauses")"
  printf -v "${name}_simcpu" %s "$(calc "%.2f" "$(cat "$f.simcpu1") - $(cat "$f.simcpu0")")"
  if [ -n "$fetch_share" ]; then
    printf -v "${name}_fetch" %s "$(calc "%.3f" "$cpu * $fetch_share / 100 / $attempted * 1000")"
    printf -v "${name}_grid" %s "$(calc "%.3f" "$cpu * $grid_share / 100 / $gridded * 1000")"
  else
    printf -v "${name}_fetch" %s "n/a"
    printf -v "${name}_grid" %s "n/a"
  fi
  local rss_kb
  rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$f.time")
  printf -v "${name}_rss" %s "$(calc "%.1f" "$rss_kb / 1024")"
  printf -v "${name}_conns" %s "$(($(stat_of "$s1" connections) - $(stat_of "$s0" connections)))"
  # The stats query after the run is the one accepted connection that is not vantrel's.
  printf -v "${name}_accepted" %s "$(($(stat_of "$s1" accepted) - $(stat_of "$s0" accepted) - 1))"
  local body plain
  body=$(($(stat_of "$s1" body_bytes) - $(stat_of "$s0" body_bytes) - listing_gzip))
  plain=$(($(stat_of "$s1" body_bytes_uncompressed) - $(stat_of "$s0" body_bytes_uncompressed) -
    listing_plain))
  printf -v "${name}_page_gzip" %s "$((body / requests))"
  printf -v "${name}_page_plain" %s "$((plain / requests))"
}

# What one full candle answer costs the simulator: its CPU over a burst of 200 of them.
answer_cost() {  # answer_cost <curl options...>
  local urls=() bar cpu0
  for _ in $(seq 1 40); do
    for bar in 1m 3m 5m 15m 30m; do
      urls+=("$base/api/v5/market/candles?instId=BTC-USDT-SWAP&bar=$bar&limit=300")
    done
  done
  curl -s "$@" "${urls[0]}" >/dev/null
  cpu0=$(sim_cpu)
  curl -s "$@" "${urls[@]}" >/dev/null
  calc "%.2f" "($(sim_cpu) - $cpu0) / ${#urls[@]} * 1000"
}
answer_gzip=$(answer_cost -H 'Accept-Encoding: gzip, deflate')
answer_plain=$(answer_cost)

measure recent -max-symbols 20
measure history -max-symbols 2 -candle-mode history -history-days 3

row() { printf '%-52s %18s %18s\n' "$@"; }
echo "vantrel against the exchange simulator (${origin#http://}, no added latency)"
row "" "recent 20x7" "history 2x7 3d"
row "series to the grid / fetched" "$recent_series" "$history_series"
row "candle requests (pages)" "$recent_requests" "$history_requests"
row "mandated pauses, s (of which retry pauses)" "$recent_pauses ($recent_retry)" \
  "$history_pauses ($history_retry)"
row "  of which waits for the rate limit, s" "$recent_limit" "$history_limit"
row "wall time, s" "$recent_wall" "$history_wall"
row "wall / pauses (goal <= 1.02)" "$recent_ratio" "$history_ratio"
row "  waiting for the exchange in requests, s" "$recent_wait" "$history_wait"
row "  vantrel CPU, s" "$recent_cpu" "$history_cpu"
row "  pauses slept beyond their length, s" "$recent_oversleep" "$history_oversleep"
row "  the rest (start-up, scheduling), s" "$recent_rest" "$history_rest"
row "(wall - exchange wait) / pauses" "$recent_own_ratio" "$history_own_ratio"
row "CPU per fetched series, fetch and decode, ms" "$recent_fetch" "$history_fetch"
row "CPU per series on the grid, grid, ms" "$recent_grid" "$history_grid"
row "peak RSS, MiB" "$recent_rss" "$history_rss"
row "TCP connections carrying the run (accepted)" "$recent_conns ($recent_accepted)" \
  "$history_conns ($history_accepted)"
row "bytes per candle page, gzip" "$recent_page_gzip" "$history_page_gzip"
row "bytes per candle page, uncompressed" "$recent_page_plain" "$history_page_plain"
row "simulator CPU during the run, s" "$recent_simcpu" "$history_simcpu"
if [ "$repeat" -gt 1 ]; then
  echo "ratios of the $repeat runs: recent $recent_ratios; history $history_ratios"
fi
echo "CPU split by $profile; simulator CPU per 300-candle answer, back to back:" \
  "${answer_gzip} ms gzip, ${answer_plain} ms uncompressed"
