#!/usr/bin/env bash
# The installed programs: cmake --install into a fresh prefix puts the four programs in bin,
# their man pages (made from their own help) in share/man/man1 and the guide in share/doc/vantrel;
# from PATH alone, -version names the build and a short run against the simulator writes a
# manifest that records the same version and commit. Then the Debian package: built by CPack
# with the linked libraries as its dependencies, extracted, and run the same way; apt-get is
# asked (without installing) whether it would install it.
# Usage: deploy_install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
source "$(dirname "$0")/support/deploy_lib.sh"
trap 'stop_sim; rm -rf "$work"' EXIT
programs=(vantrel vantrel-store vantrel-report vantrel-exchange-sim)

# Runs the installed programs under prefix $1 from PATH, as a user would.
check_prefix() {
  local prefix=$1 what=$2
  for p in "${programs[@]}"; do
    check "$what: $p in bin" test -x "$prefix/bin/$p"
    check "$what: $p man page" test -s "$prefix/share/man/man1/$p.1"
  done
  check "$what: the guide" test -s "$prefix/share/doc/vantrel/README.md"
  check "$what: the docs" test -s "$prefix/share/doc/vantrel/docs/guide.md"
  check "$what: the Slurm recipe" test -s "$prefix/share/doc/vantrel/deploy/slurm/vantrel-array.sbatch"
  # Every option the parser takes is on its man page.
  local opts
  opts=$(PATH="$prefix/bin:$PATH" vantrel -h 2>&1 | sed -n 's/^  \(-[a-z-]*\).*/\1/p')
  check "$what: vantrel -h lists options" test -n "$opts"
  for o in $opts; do
    check "$what: man page names $o" grep -q -- "^  $o\\b" "$prefix/share/man/man1/vantrel.1"
  done

  check "$what: vantrel found on PATH in the prefix" \
    test "$(PATH="$prefix/bin:$PATH" command -v vantrel)" = "$prefix/bin/vantrel"
  local version
  for p in "${programs[@]}"; do
    local arg=-version
    [ "$p" != vantrel-exchange-sim ] || arg=--version
    version=$(PATH="$prefix/bin:$PATH" "$p" "$arg")
    check "$what: $p $arg (got '$version')" \
      grep -Eq "^$p [0-9]+\.[0-9]+ \(commit ([0-9a-f]{40}(-dirty)?|unknown)\)$" <<<"$version"
  done
  version=$(PATH="$prefix/bin:$PATH" vantrel -version)

  # The simulator too is found on PATH.
  PATH="$prefix/bin:$PATH" start_sim vantrel-exchange-sim
  local out="$work/$what.jsonl" status=0
  PATH="$prefix/bin:$PATH" vantrel -base-url "$origin" -intervals 1h -max-symbols 2 -rate-file "$work/rate" \
    -out "$out" >"$work/summary.json" 2>"$work/stderr" || status=$?
  check "$what: a run from PATH exits 0 (got $status: $(cat "$work/stderr"))" test "$status" -eq 0
  check "$what: the run wrote rows" test -s "$out"
  local commit=${version##*(commit }
  commit=${commit%)}
  local v=${version#vantrel }
  v=${v%% *}
  check "$what: the manifest records version $v and commit $commit" \
    grep -q "\"version\":\"$v\",\"commit\":\"$commit\"}" "$out.run.json"
  PATH="$prefix/bin:$PATH" vantrel-report "$out" >"$work/report.txt"
  check "$what: vantrel-report reads the run" grep -q '^rank ' "$work/report.txt"
  stop_sim
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_prefix "$work/prefix" install

if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
  echo "no dpkg-deb or dpkg-shlibdeps here: the Debian package is not checked"
  exit "$fail"
fi
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/package/vantrel_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl libpq5 libsqlite3 libsimdjson libfmt libstdc++6; do
  check "the package depends on $lib (Depends: $depends)" grep -q "$lib" <<<"$depends"
done
dpkg-deb -x "$deb" "$work/root"
check_prefix "$work/root/usr" package
# Whether apt would install it here, without installing it.
if command -v apt-get >/dev/null; then
  apt-get install -s -q "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; check "apt-get install -s accepts the package" false; }
fi
exit "$fail"
