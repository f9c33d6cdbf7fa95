# Shared by the shell tests (deploy/, installation, the report's page): source it after
# `set -euo pipefail` with $work set to the test's temporary folder.

fail=0
check() { # description, then a command that must succeed
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    fail=1
  fi
}

# Starts the exchange simulator ($1, then its flags) on a free loopback port: sets $sim to its
# PID and $url to its origin. Files sim-<n>.out and .err in $work keep what it says.
sims=0
start_sim() {
  local exe=$1
  shift
  sims=$((sims + 1))
  local log="$work/sim-$sims"
  "$exe" --port=0 "$@" >"$log.out" 2>"$log.err" &
  sim=$!
  for _ in $(seq 1 6000); do
    grep -q '^listening on ' "$log.out" 2>/dev/null && break
    kill -0 "$sim" 2>/dev/null || { cat "$log.err" >&2; exit 1; }
    sleep 0.01
  done
  url="http://$(sed -n 's/^listening on //p' "$log.out")"
}

stop_sim() {
  [ -z "${sim:-}" ] || { kill -TERM "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  sim=
}
