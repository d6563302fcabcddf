#!/usr/bin/env bash
# scripts/inner/build.sh PRESET [ARGS...]: configures and builds one preset
# inside the build root, QX_JOBS jobs at once (scripts/env.sh sets it); ARGS
# go to `cmake --build` (a --target, say). A first build runs for minutes, so
# ninja's progress comes out as a line per tenth of the steps ("release:
# 9/90"), then "release: built" or "release: up to date"; every other line
# (compiler messages, a failed step) comes out as it is.
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=$1
shift

# Reads ninja's output line by line as it comes (awk would hold it back in a
# pipe). Not shown: CMake's "-- ..." status lines, ninja's checks of the build
# files, which come before the build proper at every build, and its "no work
# to do". Sets `state`.
progress() {
  local line finished total tenth shown=0
  state="up to date"
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]]; then
      case ${BASH_REMATCH[3]} in "Re-checking globbed directories"* | "Re-running CMake"*) continue ;; esac
      finished=${BASH_REMATCH[1]}
      total=${BASH_REMATCH[2]}
      state=built
      tenth=$((total > 0 ? finished * 10 / total : 0))
      if ((tenth > shown)); then
        shown=$tenth
        printf '%s: %d/%d\n' "$preset" "$finished" "$total"
      fi
      continue
    fi
    case $line in "-- "* | "ninja: no work to do"*) continue ;; esac
    printf '%s\n' "$line"
  done
}

cmake --preset "$preset" >/dev/null
# The last part of the pipe runs in this shell, so that `state` stays set.
shopt -s lastpipe
NINJA_STATUS='[%f/%t] ' cmake --build --preset "$preset" "$@" -- -j"${QX_JOBS:-$(nproc)}" | progress
printf '%s: %s\n' "$preset" "$state"
