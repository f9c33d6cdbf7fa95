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

# start_sim and stop_sim: the exchange simulator on a free loopback port, its origin in $origin.
source "$(dirname "${BASH_SOURCE[0]}")/../../bench/lib.sh"
