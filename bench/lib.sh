# Shared by the benchmark scripts, scripts/ and the shell tests: source it after
# `set -euo pipefail`.

# require_built: ends the script with exit status 2 unless each program is built, naming the
# targets to build; require_tools: unless each tool is on PATH.
require_built() { # the build folder, the targets to name, then the programs
  local dir=$1 targets=$2
  shift 2
  for f in "$@"; do
    if [ ! -x "$f" ]; then
      echo "missing $f; build it first:" >&2
      echo "  cmake --build $dir --target $targets" >&2
      exit 2
    fi
  done
}

require_tools() { # the tools a script runs
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
  done
}

# start_sim: starts the exchange simulator (the program, then its flags) on a free loopback port
# and waits until it listens: sets $sim_pid to its PID, $origin to http://127.0.0.1:<port> and
# $sim_log to the stem of its files (.out and .err, in ${sim_dir:-$work}). Ends the script with
# status 1, showing what the simulator said, when it does not start. stop_sim stops it (SIGTERM)
# and waits; once it is stopped, stop_sim does nothing.
sims=0
sim_pid=""
start_sim() {
  local exe=$1
  shift
  sims=$((sims + 1))
  sim_log=${sim_dir:-$work}/sim-$sims
  "$exe" --port=0 "$@" >"$sim_log.out" 2>"$sim_log.err" &
  sim_pid=$!
  for _ in $(seq 1 6000); do
    grep -q '^listening on ' "$sim_log.out" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$sim_log.err" >&2; exit 1; }
    sleep 0.01
  done
  local addr
  addr=$(sed -n 's/^listening on //p' "$sim_log.out" | head -n 1)
  [ -n "$addr" ] || { echo "the simulator did not start" >&2; cat "$sim_log.err" >&2; exit 1; }
  origin=http://$addr
}

stop_sim() {
  [ -z "$sim_pid" ] || { kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  sim_pid=""
}

# work_dir NAME: makes a fresh folder $work under $TMPDIR for a script that runs the simulator;
# on exit the simulator is stopped and the folder removed, or kept and named when KEEP=1. An
# interrupt ends the script with status 130.
work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap 'stop_sim; if [ "${KEEP:-0}" = 1 ]; then echo "work directory: $work" >&2; else rm -rf "$work"; fi' EXIT
  trap 'exit 130' INT TERM
}
