# Shared by the benchmark scripts: source it after `set -euo pipefail`.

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
