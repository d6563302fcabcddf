#!/usr/bin/env bash
# scripts/inner/build.sh PRESET [ARGS...]: configures and builds one preset
# inside the build root, QX_JOBS jobs at once (scripts/env.sh sets it); ARGS
# go to `cmake --build` (a --target, say).
#
# A first build runs for minutes: ninja's progress comes out as one line per
# tenth of the steps ("release: 41/412"), not one per step. Every other line
# (compiler warnings and errors, a failed step) comes out as it is.
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=$1
shift

cmake --preset "$preset" >/dev/null
# Not shown: CMake's "-- ..." status lines and ninja's own checks of the build
# files, which come before the build proper (and at every build).
NINJA_STATUS='[%f/%t] ' cmake --build --preset "$preset" "$@" -- -j"${QX_JOBS:-$(nproc)}" |
  awk -v preset="$preset" '
    /^\[[0-9]+\/[0-9]+\] (Re-checking globbed directories|Re-running CMake)/ { next }
    /^\[[0-9]+\/[0-9]+\] / {
      split(substr($1, 2, length($1) - 2), count, "/")
      done = count[1] + 0
      total = count[2] + 0
      built = 1
      tenth = total > 0 ? int(done * 10 / total) : 0
      if (tenth > shown) {
        shown = tenth
        printf "%s: %d/%d\n", preset, done, total
        fflush()
      }
      next
    }
    /^-- / { next }
    /^ninja: no work to do/ { printf "%s: up to date\n", preset; next }
    /^FAILED: |^ninja: build stopped/ { failed = 1 }
    { print; fflush() }
    END { if (built && !failed) printf "%s: built\n", preset }
  '
