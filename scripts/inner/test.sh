#!/usr/bin/env bash
# Runs inside the build root (see scripts/test).
set -euo pipefail
cd "$(dirname "$0")/../.."

step() { printf '\n==== %s ====\n' "$*"; }
# Builds and ctest run QX_JOBS jobs at once (scripts/env.sh sets it), besides
# the two Python test runs in the background.
jobs=${QX_JOBS:-$(nproc)}

build() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" "$@" -- -j"$jobs" | tail -n 1
}

# The Python test runs under the sanitizers and on the debug interpreter are
# single processes: they run in the background while the later steps build,
# and are waited for (their output shown, their result counted) at the end.
background=()
# A failing step ends the run: the background runs end with it.
trap 'for entry in "${background[@]}"; do kill "${entry##*:}" 2>/dev/null || true; done' EXIT
in_background() {
  local name=$1
  shift
  ("$@" >"build/$name.log" 2>&1) &
  background+=("$name:$!")
}
wait_background() {
  local failed=0 entry name
  for entry in "${background[@]}"; do
    name=${entry%%:*}
    if wait "${entry##*:}"; then
      step "$name: passed"
      tail -n 3 "build/$name.log"
    else
      step "$name: FAILED"
      cat "build/$name.log"
      failed=1
    fi
  done
  return "$failed"
}

step "release build: core tests, Python tests, exported symbols"
build release
ctest --preset release -j"$jobs"

step "debug build (ASan+UBSan): core tests; Python tests under the sanitizers in the background"
build debug
ctest --preset debug -j"$jobs" -E '^pytest$'
in_background "Python tests under ASan+UBSan" ctest --preset debug -R '^pytest$'

step "CPython debug build (python3.14d -X dev): Python tests in the background"
build pydebug
in_background "Python tests on python3.14d -X dev" ctest --preset pydebug

step "tsan build: concurrency tests"
build tsan
ctest --preset tsan -j"$jobs"

step "free-threaded compile check (Py_GIL_DISABLED)"
build ft-check

step "wheel: built, installed beside a stand-in package, uninstalled"
scripts/inner/wheel_check.sh

step "fuzzers (smoke run), the Python-side decoder's included"
build fuzz
ctest --preset fuzz -j"$jobs"

wait_background
step "all tests passed"
