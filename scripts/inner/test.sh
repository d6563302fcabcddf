#!/usr/bin/env bash
# Runs inside the build root (see scripts/test).
set -euo pipefail
cd "$(dirname "$0")/../.."

step() { printf '\n==== %s ====\n' "$*"; }
jobs=$(nproc)

build() {
  local preset=$1
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -- -j"$jobs" | tail -n 1
}

step "release build: core tests, Python tests, exported symbols"
build release
ctest --preset release

step "debug build (ASan+UBSan): core tests"
build debug
ctest --preset debug

step "tsan build: concurrency tests"
build tsan
ctest --preset tsan

step "free-threaded compile check (Py_GIL_DISABLED)"
build ft-check

step "wheel: built, installed beside a stand-in package, uninstalled"
scripts/inner/wheel_check.sh

step "fuzzers (smoke run)"
build fuzz
ctest --preset fuzz

step "all tests passed"
