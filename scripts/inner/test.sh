#!/usr/bin/env bash
# Runs inside the build root (see scripts/test).
set -euo pipefail
cd "$(dirname "$0")/../.."

step() { printf '\n==== %s ====\n' "$*"; }

# QX_JOBS (scripts/env.sh sets it) bounds everything that runs at once: the
# two Python test runs below are one process each and go on in the
# background while later steps build, so the builds and ctest runs take
# QX_JOBS minus the runs still going, at least 1.
jobs=${QX_JOBS:-$(nproc)}
background=()  # "name:pid" of each run started in the background

# Sets `free`: the jobs the foreground may run now.
count_free() {
  local going entry
  going=$(jobs -pr)
  free=$jobs
  for entry in "${background[@]}"; do
    if grep -qx "${entry##*:}" <<<"$going"; then free=$((free - 1)); fi
  done
  ((free >= 1)) || free=1
}

build() {
  count_free
  QX_JOBS=$free scripts/inner/build.sh "$@"
}
run_ctest() {
  count_free
  ctest "$@" -j"$free"
}

# A failing step ends the run: the background runs end with it (only those
# still going: a finished one's pid may belong to another process by now).
trap 'for pid in $(jobs -pr); do kill "$pid" 2>/dev/null || true; done' EXIT

# The result of a Python test run, from its log: the last lines when it
# passed, all of it when it failed.
report() {
  local name=$1 status=$2
  if ((status == 0)); then
    step "$name: passed"
    tail -n 3 "build/$name.log"
  else
    step "$name: FAILED"
    cat "build/$name.log"
  fi
  return "$status"
}
# Starts a Python test run in the background when that leaves the foreground
# a job; otherwise (QX_JOBS of 1, or 2 with one run going) runs it now.
python_tests() {
  local name=$1 status=0
  shift
  count_free
  if ((free > 1)); then
    ("$@" >"build/$name.log" 2>&1) &
    background+=("$name:$!")
    printf '%s: in the background, reported at the end\n' "$name"
  else
    printf '%s: now, in the foreground (QX_JOBS=%s)\n' "$name" "$jobs"
    "$@" >"build/$name.log" 2>&1 || status=$?
    report "$name" "$status"
  fi
}
wait_background() {
  local failed=0 entry status
  for entry in "${background[@]}"; do
    status=0
    wait "${entry##*:}" || status=$?
    report "${entry%%:*}" "$status" || failed=1
  done
  return "$failed"
}

step "release build: core tests, Python tests, exported symbols"
build release
run_ctest --preset release

step "debug build (ASan+UBSan): core tests, Python tests under the sanitizers"
build debug
run_ctest --preset debug -E '^pytest$'
python_tests "Python tests under ASan+UBSan" ctest --preset debug -R '^pytest$'

step "CPython debug build (python3.14d -X dev): Python tests"
build pydebug
python_tests "Python tests on python3.14d -X dev" ctest --preset pydebug

step "tsan build: concurrency tests"
build tsan
run_ctest --preset tsan

step "free-threaded compile check (Py_GIL_DISABLED)"
build ft-check

step "wheel: built, installed beside a stand-in package, uninstalled"
count_free
QX_JOBS=$free scripts/inner/wheel_check.sh

step "fuzzers (smoke run), the Python-side decoder's included"
build fuzz
run_ctest --preset fuzz

wait_background
step "all tests passed"
