#!/usr/bin/env bash
# The Slurm array recipe on a real one-node Slurm cluster on this machine: munged, slurmctld and
# slurmd started here (configuration, state and sockets in a temporary folder, free loopback
# ports, no cgroups, no accounting) and stopped by their PIDs. Against the exchange simulator:
# 8 shards sharing one SQLite store, merged by the command the recipe documents, hold the rows
# of a single run as a set; then, in a second array sharing one PostgreSQL store (the test
# server of PG_STATE, when it runs), a shard cancelled before it runs leaves the merge
# incomplete with that shard named, and re-run alone it makes the merge complete.
# Exits 77 (skipped) where Slurm or munge is not installed, but fails under CI.
# Usage: deploy_slurm_cluster_test.sh VANTREL EXCHANGE_SIM VANTREL_REPORT [PG_STATE]
set -euo pipefail
vantrel=$(realpath "$1")
sim_exe=$(realpath "$2")
report=$(realpath "$3")
pg_state=${4:-}
job="$(cd "$(dirname "$0")/.." && pwd)/deploy/slurm/vantrel-array.sbatch"

for exe in munged slurmctld slurmd sbatch squeue scontrol scancel; do
  if ! command -v "$exe" >/dev/null && ! [ -x "/usr/sbin/$exe" ]; then
    if [ -n "${CI:-}" ]; then
      echo "FAIL: $exe not found; CI needs Slurm (slurm-wlm) and munge: make deps" >&2
      exit 1
    fi
    echo "skipped: $exe not found; install slurm-wlm and munge (make deps) to run this test"
    exit 77
  fi
done
PATH=$PATH:/usr/sbin

work=$(mktemp -d)
chmod 700 "$work"
source "$(dirname "$0")/support/deploy_lib.sh"
daemons=()
cleanup() {
  # Jobs still running (a failed check) end before the daemons that run them.
  if [ -n "${ctld:-}" ] && kill -0 "$ctld" 2>/dev/null; then
    local jobs
    jobs=$(squeue -h -o %i 2>/dev/null || true)
    if [ -n "$jobs" ]; then
      # shellcheck disable=SC2086
      scancel $jobs 2>/dev/null || true
      for _ in $(seq 1 300); do [ -z "$(squeue -h 2>/dev/null)" ] && break; sleep 0.1; done
    fi
  fi
  stop_sim
  local pid
  for pid in "${daemons[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$fail" -ne 0 ]; then
    for f in "$work"/*.log "$work"/submit/*.log; do
      echo "--- $f" >&2
      tail -n 20 "$f" >&2
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 seconds (far longer than it takes) for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq 1 $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  echo "FAIL: gave up after ${seconds} s waiting for: $*" >&2
  fail=1
  return 1
}

# A port nothing listens on, below the usual range of outgoing ports (32768 up), where the
# local end of a connection could hold it.
free_port() {
  local p
  while :; do
    p=$((12000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# munge: a key of its own and a socket in the folder.
mkdir -m 700 "$work/munge"
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
socket=$work/munge/munge.socket
munged -F --force --key-file="$work/munge/munge.key" --socket="$socket" \
  --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/seed" \
  --log-file="$work/munged.log" 2>"$work/munged.out" &
daemons+=($!)
wait_for 60 test -S "$socket" || exit 1

mkdir -p "$work/state" "$work/spool"
# The node as slurmd sees this machine, less what the configuration names itself.
node=$(slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]* //; s/ *UpTime=.*//')
export SLURM_CONF=$work/slurm.conf
write_conf() { # slurmctld's port, slurmd's port
  cat >"$SLURM_CONF" <<EOF
ClusterName=vantreltest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$1
SlurmdPort=$2
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
KillWait=10
MinJobAge=600
NodeName=localhost NodeAddr=127.0.0.1 $node State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
}
idle() { sinfo -h -o %T 2>/dev/null | grep -q '^idle'; }
# Both daemons up and the node idle; a port taken between the choice and the bind ends a
# daemon at once, and then both start again on other ports.
started=0
for attempt in 1 2 3; do
  ctld_port=$(free_port)
  slurmd_port=$(free_port)
  while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done
  write_conf "$ctld_port" "$slurmd_port"
  slurmctld -D -i -f "$SLURM_CONF" >>"$work/slurmctld.out" 2>&1 &
  ctld=$!
  slurmd -D -N localhost -f "$SLURM_CONF" >>"$work/slurmd.out" 2>&1 &
  slurmd_pid=$!
  daemons+=("$ctld" "$slurmd_pid")
  for _ in $(seq 1 1200); do
    idle && { started=1; break; }
    kill -0 "$ctld" 2>/dev/null && kill -0 "$slurmd_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$started" -eq 0 ] || break
  echo "attempt $attempt: Slurm did not come up on ports $ctld_port and $slurmd_port" >&2
  for pid in "$ctld" "$slurmd_pid"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait "$ctld" "$slurmd_pid" 2>/dev/null || true
done
check "Slurm's node is idle" test "$started" -eq 1
[ "$started" -eq 1 ] || exit 1

store=$work/store.db
start_sim "$sim_exe"
opts=(-base-url "$origin" -intervals 5m,1h -store "$store" -rate-file "$work/rate")
# The merge command of the recipe's header, with the output folder filled in.
merge_line=$(sed -n '/Once/,/vantrel-report/{s/^#   //p}' "$job" | grep '^vantrel-report')
check "the recipe documents a merge command (got '$merge_line')" test -n "$merge_line"
merge() { # output folder; prints the report, returns its status
  local line=${merge_line//OUT_DIR/$1}
  # shellcheck disable=SC2086
  PATH="$(dirname "$report"):$PATH" $line
}
records() { cat "$@" | sed 's/^{"run_at":"[^"]*","host":"[^"]*",//' | LC_ALL=C sort; }

# One worker for the same listing, no store: the rows every merge must hold.
"$vantrel" -base-url "$origin" -intervals 5m,1h -rate-file "$work/rate" -out "$work/single.jsonl" \
  -trades-out "$work/single-trades.jsonl" >/dev/null

# Submitted from a folder of its own, vantrel found through VANTREL, as a user would.
mkdir "$work/submit"
cd "$work/submit"
out=$work/array
status=0
OUT_DIR=$out VANTREL=$vantrel sbatch --wait --quiet --array=0-7 "$job" "${opts[@]}" \
  >"$work/sbatch.log" 2>&1 || status=$?
check "the array of 8 ends with status 0 (got $status)" test "$status" -eq 0
for i in 0 1 2 3 4 5 6 7; do
  check "shard $i wrote its results" test -f "$out/results-$i.jsonl"
  check "shard $i's log is in the output folder" grep -q "^== shard $i of 8" "$out/vantrel-$i.log"
done
check "no log lands in the submit folder but Slurm's own" \
  test -z "$(cat "$work"/submit/vantrel-*.log 2>/dev/null)"
status=0
merge "$out" >"$work/merge.txt" 2>&1 || status=$?
check "the documented merge exits 0 (got $status: $(tail -n 3 "$work/merge.txt"))" test "$status" -eq 0
check "the merge wrote its page" grep -q '</html>' "$out/report.html"
check "8 shards hold the single run's rows" \
  diff <(records "$work/single.jsonl") <(records "$out"/results-*.jsonl)
check "and its trades" \
  diff <(records "$work/single-trades.jsonl") <(records "$out"/trades-*.jsonl)
# A second array, held; shard 6 is cancelled before it runs and the rest released. The merge
# lacks it, then gets it from shard 6 run again alone into the same folder. Its store is a
# schema of its own on the test server, or the SQLite store, now warm, without one.
if [ -n "$pg_state" ] && [ -f "$pg_state/uri" ]; then
  schema=slurm_$$_$RANDOM
  psql -q -X -v ON_ERROR_STOP=1 "$(cat "$pg_state/uri")" -c "CREATE SCHEMA $schema" >/dev/null
  opts=(-base-url "$origin" -intervals 5m,1h -rate-file "$work/rate"
    -store "$(cat "$pg_state/uri")?options=-csearch_path%3D$schema")
elif [ -n "${CI:-}" ]; then
  check "a PostgreSQL test server (PG_STATE $pg_state: $(cat "$pg_state/skip" 2>/dev/null))" false
fi
out=$work/cancelled
id=$(OUT_DIR=$out VANTREL=$vantrel sbatch --parsable --hold --array=0-7 "$job" "${opts[@]}")
id=${id%%;*}
scancel "${id}_6"
for i in 0 1 2 3 4 5 7; do scontrol release "${id}_$i"; done
finished() { [ -z "$(squeue -h -j "$id" 2>/dev/null)" ]; }
wait_for 600 finished
scontrol -o show job "$id" >"$work/jobs.txt" 2>&1 || true
# A task cancelled while pending leaves the array; the others completed.
check "7 tasks completed" test "$(grep -c 'JobState=COMPLETED' "$work/jobs.txt")" -eq 7
check "shard 6 is not among them" test "$(grep -c 'ArrayTaskId=6 ' "$work/jobs.txt")" -eq 0
check "and wrote nothing" test ! -e "$out/results-6.jsonl"
status=0
merge "$out" >"$work/merge2.txt" 2>&1 || status=$?
check "without shard 6 the merge exits 1 (got $status)" test "$status" -eq 1
check "and names it" grep -q '^incomplete: 1 of 8 shards missing, shard 6$' "$work/merge2.txt"
check "on the page too" grep -q 'incomplete: 1 of 8 shards missing, shard 6' "$out/report.html"

# Shard 6 as the only task: it needs the shard count.
status=0
OUT_DIR=$out VANTREL=$vantrel SHARDS=8 sbatch --wait --quiet --array=6 "$job" "${opts[@]}" \
  >"$work/sbatch3.log" 2>&1 || status=$?
check "shard 6 alone ends with status 0 (got $status)" test "$status" -eq 0
status=0
merge "$out" >"$work/merge3.txt" 2>&1 || status=$?
check "the merge is complete again (got $status: $(grep incomplete "$work/merge3.txt"))" \
  test "$status" -eq 0
check "and holds the single run's rows" \
  diff <(records "$work/single.jsonl") <(records "$out"/results-*.jsonl)
if [ -n "${schema:-}" ]; then
  check "the shards shared the PostgreSQL store, its password masked" \
    grep -q '"store":"postgresql://[^"]*:\*\*\*@' "$out/results-6.jsonl.run.json"
fi
exit "$fail"
