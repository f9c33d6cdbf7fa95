#!/usr/bin/env bash
# scripts/run-shards end to end against the exchange simulator: three shards merged must rank
# exactly as one worker over the same listing; a failed worker is named and fails the run
# without hiding the other shards; options the script owns are refused.
# Usage: deploy_run_shards_test.sh VANTREL EXCHANGE_SIM VANTREL_REPORT
set -euo pipefail
vantrel=$1
sim_exe=$2
report=$3
script="$(cd "$(dirname "$0")/.." && pwd)/scripts/run-shards"
work=$(mktemp -d)
source "$(dirname "$0")/support/deploy_lib.sh"
trap 'stop_sim; rm -rf "$work"' EXIT
none() { ! grep -q "$1" "$2"; }

start_sim "$sim_exe"
opts=(-base-url "$origin" -intervals "5m,1h")
export VANTREL=$vantrel VANTREL_REPORT=$report

# The ranking table: from its header line to the first empty line.
ranking() { awk '/^rank /{on=1} /^$/{on=0} on' "$1"; }
# Records without their run (run_at, host), in a fixed order.
records() { cat "$@" | sed 's/^{"run_at":"[^"]*","host":"[^"]*",//' | LC_ALL=C sort; }

status=0
OUT="$work/sharded" "$script" 3 "${opts[@]}" >"$work/sharded.txt" 2>&1 || status=$?
check "run-shards exits 0 (got $status)" test "$status" -eq 0
for i in 0 1 2; do
  check "shard $i reported" grep -q "^shard $i of 3: exit 0" "$work/sharded.txt"
  check "shard $i file pair" test -s "$work/sharded/results-$i.jsonl" -a -f "$work/sharded/trades-$i.jsonl"
done
check "page written" grep -q '</html>' "$work/sharded/report.html"
# The report read each shard's summary: every run it merged is known to be complete.
"$report" "$work/sharded" -json >"$work/sharded.json"
check "the report knows the shards complete" grep -q '"complete":true' "$work/sharded.json"
check "and none of them unknown or interrupted" none '"complete":\(null\|false\)' "$work/sharded.json"

mkdir "$work/single"
"$vantrel" "${opts[@]}" -out "$work/single/results.jsonl" -trades-out "$work/single/trades.jsonl" \
  >/dev/null
"$report" "$work/single" >"$work/single.txt"
"$report" "$work/sharded" >"$work/merged.txt"

ranking "$work/single.txt" >"$work/single.rank"
ranking "$work/merged.txt" >"$work/merged.rank"
check "the single worker's ranking has rows" test "$(wc -l <"$work/single.rank")" -gt 1
check "merged ranking equals the single worker's" diff "$work/single.rank" "$work/merged.rank"
check "run-shards printed that ranking" diff "$work/single.rank" <(ranking "$work/sharded.txt")
check "the shards hold the single worker's results" \
  diff <(records "$work"/single/results.jsonl) <(records "$work"/sharded/results-*.jsonl)
check "the shards hold the single worker's trades" \
  diff <(records "$work"/single/trades.jsonl) <(records "$work"/sharded/trades-*.jsonl)

# A worker that fails (here shard 1, through a stand-in that otherwise runs vantrel).
cat >"$work/flaky" <<EOF
#!/usr/bin/env bash
[ "\$2" = 1 ] && { echo "listing failed" >&2; exit 2; }
exec "$vantrel" "\$@"
EOF
chmod +x "$work/flaky"
status=0
VANTREL="$work/flaky" OUT="$work/partial" "$script" 3 "${opts[@]}" >"$work/partial.txt" 2>&1 ||
  status=$?
check "a failed worker fails the run (got $status)" test "$status" -eq 1
check "the failed shard is named with its status" grep -q '^shard 1 of 3: exit 2' "$work/partial.txt"
check "its message is shown" grep -q 'listing failed' "$work/partial.txt"
check "the other shards are still merged" test -s "$work/partial/report.html"
check "the missing shard is said" grep -q 'shard(s) 1 of 3 failed' "$work/partial.txt"
check "the report names it" grep -q '^incomplete: 1 of 3 shards missing, shard 1$' "$work/partial.txt"

# Refused before any worker starts: status 2, no folder made.
while IFS='|' read -r what args; do
  status=0
  # shellcheck disable=SC2086
  OUT="$work/refused" "$script" $args >"$work/refused.txt" 2>&1 || status=$?
  check "$what: status 2 (got $status)" test "$status" -eq 2
  check "$what: no output folder" test ! -e "$work/refused"
done <<'EOF'
no worker count|
zero workers|0
not a number|three -intervals 5m
-out set by the caller|2 -intervals 5m -out x.jsonl
-shards set by the caller|2 --shards=4
-trades-out set by the caller|2 -trades-out=t.jsonl
EOF
mkdir "$work/used" && touch "$work/used/results-0.jsonl"
status=0
OUT="$work/used" "$script" 2 "${opts[@]}" >"$work/used.txt" 2>&1 || status=$?
check "a folder with earlier results is refused (got $status)" test "$status" -eq 2

if [ "$fail" -ne 0 ]; then
  echo "--- run-shards output" >&2
  cat "$work/sharded.txt" "$work/partial.txt" >&2
  exit 1
fi
echo "ok"
