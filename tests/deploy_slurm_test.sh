#!/usr/bin/env bash
# The Slurm array job: its --array range is 0-(N-1), and run as each task of that array (Slurm's
# variables set by hand, vantrel replaced by a stand-in that records its arguments) it passes
# -shard <task> -shards N and a file pair of its own, and appends to a log in the output folder;
# ranges that would skip shards are refused unless SHARDS gives the count; a vantrel that is not
# there is refused. (deploy_slurm_cluster_test.sh runs it on a real Slurm.)
# Usage: deploy_slurm_test.sh
set -euo pipefail
job="$(cd "$(dirname "$0")/.." && pwd)/deploy/slurm/vantrel-array.sbatch"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/support/deploy_lib.sh"

check "the script parses (bash -n)" bash -n "$job"

# #SBATCH lines stop at the first command; only those count.
array=$(awk '/^[^#]/{exit} /^#SBATCH --array=/{sub(/^#SBATCH --array=/, ""); print}' "$job")
check "one --array directive (got '$array')" test "$(printf '%s\n' "$array" | grep -c .)" -eq 1
if [[ $array =~ ^0-([0-9]+)(%[0-9]+)?$ ]]; then
  n=$((BASH_REMATCH[1] + 1))
else
  echo "FAIL: --array=$array is not 0-M with an optional %limit" >&2
  exit 1
fi

cat >"$work/vantrel" <<'EOF'
#!/usr/bin/env bash
printf '%s\n' "$*" >"$ARGS_FILE"
echo '{}'
EOF
chmod +x "$work/vantrel"

# Runs the job script as array task $1 of an array of $2 tasks spanning $3-$4; the rest are
# vantrel options. Prints the stand-in's arguments.
run_task() {
  local id=$1 count=$2 first=$3 last=$4
  shift 4
  local status=0
  rm -f "$work/args"
  SLURM_ARRAY_TASK_ID=$id SLURM_ARRAY_TASK_COUNT=$count SLURM_ARRAY_TASK_MIN=$first \
    SLURM_ARRAY_TASK_MAX=$last SLURM_ARRAY_JOB_ID=42 SLURM_SUBMIT_DIR="$work" \
    VANTREL="${VANTREL:-$work/vantrel}" ARGS_FILE="$work/args" bash "$job" "$@" 2>"$work/stderr" || status=$?
  [ ! -e "$work/args" ] || cat "$work/args"
  return "$status"
}

: >"$work/pairs"
for ((i = 0; i < n; i++)); do
  args=$(run_task "$i" "$n" 0 $((n - 1)) -intervals 5m) || cat "$work/stderr" >&2
  out="$work/out/vantrel-42"
  want="-shard $i -shards $n -out $out/results-$i.jsonl -trades-out $out/trades-$i.jsonl -intervals 5m"
  check "task $i of $n passes: $want (got: $args)" test "$args" = "$want"
  check "task $i writes its summary" test -s "$out/summary-$i.json"
  echo "$args" | awk '{print $6; print $8}' >>"$work/pairs"
done
check "every task has its own files" test "$(sort -u "$work/pairs" | wc -l)" -eq $((2 * n))
check "task 0 logs in the output folder" grep -q '^== shard 0 of ' "$out/vantrel-0.log"

# One shard again, alone, into the first run's folder: the count comes from SHARDS, and the log
# grows rather than starts over.
args=$(OUT_DIR="$out" SHARDS=$n run_task 1 1 1 1 -intervals 5m) || cat "$work/stderr" >&2
want="-shard 1 -shards $n -out $out/results-1.jsonl -trades-out $out/trades-1.jsonl -intervals 5m"
check "task 1 alone with SHARDS=$n passes: $want (got: $args)" test "$args" = "$want"
check "its log holds both starts" test "$(grep -c '^== shard 1 of ' "$out/vantrel-1.log")" -eq 2

# Refused, status 2, vantrel never started.
while IFS='|' read -r what env id count first last args; do
  status=0
  (
    export "${env?}"
    # shellcheck disable=SC2086
    run_task "$id" "$count" "$first" "$last" $args
  ) >/dev/null 2>&1 || status=$?
  check "$what: status 2 (got $status)" test "$status" -eq 2
  check "$what: vantrel not started" test ! -e "$work/args"
done <<EOF
a step (0-7:2)|SHARDS=|2|4|0|6|
a range not from 0 (1-4)|SHARDS=|1|4|1|4|
task 6 beyond SHARDS=4|SHARDS=4|6|1|6|6|
SHARDS not a number|SHARDS=x|6|1|6|6|
-out among the options|SHARDS=|0|4|0|3|-intervals 5m -out x.jsonl
-shard among the options|SHARDS=|0|4|0|3|--shard=3
no vantrel at VANTREL|VANTREL=$work/none|0|4|0|3|
EOF

exit "$fail"
