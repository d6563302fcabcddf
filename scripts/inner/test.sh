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

step "pip build of the package"
rm -rf build/wheel-dist
python3.14 -m pip wheel --no-build-isolation --no-deps -q -w build/wheel-dist . 
python3.14 - <<'PY'
import sys, zipfile, glob
wheel = glob.glob("build/wheel-dist/*.whl")[0]
names = zipfile.ZipFile(wheel).namelist()
assert any(n.startswith("qxpyobjects/_qxobjects.") for n in names), names
print("wheel:", wheel.split("/")[-1])
PY

step "fuzzers (smoke run)"
build fuzz
ctest --preset fuzz

step "all tests passed"
