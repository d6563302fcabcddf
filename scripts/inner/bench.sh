#!/usr/bin/env bash
# Runs inside the build root (see scripts/bench).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release -- -j"$(nproc)" | tail -n 1
for b in build/release/bench/*_bench; do
  [ -x "$b" ] && "$b" --benchmark_min_time=0.2s
done
if [ -f bench/peers.py ]; then
  PYTHONPATH=build/release/python python3.14 bench/peers.py "$@"
fi
