#!/usr/bin/env bash
# vantrel as a Slurm array job: array task i runs shard i of as many shards as the array has
# tasks, so the array range is the only place the worker count is written.
#
#   sbatch deploy/slurm/vantrel-array.sbatch [vantrel options...]
#   sbatch --array=0-15%1 deploy/slurm/vantrel-array.sbatch -candle-mode history -history-days 30
#
# Each task writes results-<i>.jsonl and trades-<i>.jsonl into OUT_DIR (default
# out/vantrel-<array job id> under the submit folder, which must be on a file system all nodes
# share), with its summary in summary-<i>.json, its run manifest beside its results and its log
# (vantrel's standard error, appended when Slurm requeues the task) in vantrel-<i>.log. Once
# all are done, merge the folder (it holds the summaries and manifests too):
#   vantrel-report -html OUT_DIR/report.html OUT_DIR
# The report takes the shard count from the manifests: it names every shard it lacks, says
# incomplete and exits 1.
#
# Re-running shards (one that failed or was cancelled): give the shard count in SHARDS, since
# the array no longer spans 0-(N-1), and the folder of the first run in OUT_DIR:
#   OUT_DIR=out/vantrel-1234 SHARDS=8 sbatch --array=6 deploy/slurm/vantrel-array.sbatch [same options]
#
# VANTREL is the vantrel program; unset, the one on PATH (after make install or the package),
# else build/release/main/vantrel under the submit folder. sbatch passes the submitting shell's
# environment on, so VANTREL=..., OUT_DIR=... and SHARDS=... before sbatch reach every task.
#
# Rate limits are per IP address. Tasks on one node keep within them together through the
# user's rate file on that node (in /tmp or the runtime folder, never on the shared file
# system), so more tasks there wait for their turn instead of meeting refusals. Nodes that leave
# through one NAT address share the limits without seeing each other's files: give each task
# -rate-share 1/<nodes>, or cap the tasks running at once with the %N suffix of --array (3 suits
# recent mode, 1 or 2 history mode; docs/guide.md, "Rate limits").
#
#SBATCH --job-name=vantrel
#SBATCH --array=0-7%3
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
# Measured peak RSS: 13 MB recent, 21 MB history at the automatic page budget, 23 MB for an
# offline replay of 30-day 1m series at -jobs 1 (+15 MB a further job); see
# deploy/kubernetes/job.yaml for the figures.
#SBATCH --mem=128M
# History mode at 30 days takes about a minute per symbol at 100-200 ms per answer; recent
# mode a few seconds per symbol.
#SBATCH --time=04:00:00
# Slurm's own file keeps only what comes before the task's log is open and Slurm's notes (a
# cancellation, a time limit); appended, so that a requeue does not empty it.
#SBATCH --output=vantrel-%A_%a.log
#SBATCH --open-mode=append
set -euo pipefail

: "${SLURM_ARRAY_TASK_ID:?run this as an array job: sbatch deploy/slurm/vantrel-array.sbatch}"
shard=$SLURM_ARRAY_TASK_ID
count=${SLURM_ARRAY_TASK_COUNT:?}
first=${SLURM_ARRAY_TASK_MIN:-0}
last=${SLURM_ARRAY_TASK_MAX:-$((count - 1))}
if [ -n "${SHARDS:-}" ]; then
  if ! [[ $SHARDS =~ ^[1-9][0-9]*$ ]] || [ "$shard" -ge "$SHARDS" ]; then
    echo "SHARDS=$SHARDS: want a shard count above task $shard" >&2
    exit 2
  fi
  shards=$SHARDS
else
  # A range that does not start at 0 or has a step (0-15:2) leaves shards without a task;
  # refuse it rather than skip part of the listing.
  if [ "$first" -ne 0 ] || [ "$last" -ne $((count - 1)) ]; then
    echo "the array must be 0-(N-1) without a step, or SHARDS=N must give the shard count;" \
      "got $first-$last for $count tasks" >&2
    exit 2
  fi
  shards=$count
fi

# The script sets these per task; vantrel takes the last of a repeated option, so a copy in the
# arguments would send every task to one file or one shard.
for arg in "$@"; do
  [ "$arg" = "--" ] && break
  if [[ $arg =~ ^--?(shard|shards|out|trades-out)(=.*)?$ ]]; then
    echo "$arg is set for each task by this script; leave it out" >&2
    exit 2
  fi
done

submit_dir=${SLURM_SUBMIT_DIR:-$PWD}
vantrel=${VANTREL:-$(command -v vantrel || echo "$submit_dir/build/release/main/vantrel")}
if ! [ -x "$vantrel" ]; then
  echo "vantrel not found: $vantrel is no program; set VANTREL or put vantrel on PATH" >&2
  exit 2
fi
out_dir=${OUT_DIR:-$submit_dir/out/vantrel-${SLURM_ARRAY_JOB_ID:-local}}
mkdir -p "$out_dir"
log="$out_dir/vantrel-$shard.log"
exec 2>>"$log"
echo "== shard $shard of $shards, job ${SLURM_JOB_ID:-?} (array ${SLURM_ARRAY_JOB_ID:-?}), on" \
  "$(hostname), $(date -u +%Y-%m-%dT%H:%M:%SZ), restart ${SLURM_RESTART_COUNT:-0}" >&2

# The summary on standard output names this shard in the report page's header.
exec "$vantrel" -shard "$shard" -shards "$shards" \
  -out "$out_dir/results-$shard.jsonl" -trades-out "$out_dir/trades-$shard.jsonl" "$@" \
  >"$out_dir/summary-$shard.json"
