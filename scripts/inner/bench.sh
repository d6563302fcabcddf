#!/usr/bin/env bash
# Runs inside the build root (see scripts/bench). $1, when given, selects:
# the benchmarks of the core binaries whose names match it as a regular
# expression (--benchmark_filter) and the cases of peers.py whose names
# contain it.
set -euo pipefail
cd "$(dirname "$0")/../.."
filter=${1:-}
select=()
[ -z "$filter" ] || select=(--benchmark_filter="$filter")
scripts/inner/build.sh release
for b in build/release/bench/*_bench; do
  [ -x "$b" ] || continue
  # A binary with nothing selected is skipped rather than left to complain.
  [ -z "$filter" ] || [ -n "$("$b" --benchmark_list_tests "${select[@]}" 2>/dev/null)" ] || continue
  "$b" --benchmark_min_time=0.2s "${select[@]}"
done
if [ -f bench/peers.py ]; then
  PYTHONPATH=build/release/python python3.14 bench/peers.py ${filter:+"$filter"}
fi
