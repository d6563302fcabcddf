#!/usr/bin/env bash
# Builds the wheel and installs it beside a stand-in qxpyobjects package in a
# fresh virtual environment: the wheel holds the module alone, shares no file
# with the package, leaves its __init__.py as it was, and uninstalls without
# touching it. Runs inside the build root (see scripts/test); no index is used.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=build/wheel-check
checks=tests/packaging/wheel_checks.py
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1 PIP_ROOT_USER_ACTION=ignore PIP_NO_INDEX=1
# The wheel's CMake build runs QX_JOBS jobs at once (scripts/env.sh sets it).
export CMAKE_BUILD_PARALLEL_LEVEL=${QX_JOBS:-$(nproc)}
rm -rf "$out"
mkdir -p "$out"

# Both wheels are built by the root's interpreter, which has the build
# backend; the environment never needs one.
python3.14 -m pip wheel --no-build-isolation --no-deps -q -w "$out/dist" . tests/packaging/standin
native=$(echo "$out"/dist/qxpyobjects_native-*.whl)
standin=$(echo "$out"/dist/qxpyobjects-*.whl)
python3.14 "$checks" wheel "$native" README.md LICENSE

# The root has no ensurepip, so the environment has no pip of its own and the
# root's pip installs into it (--python). No system site-packages: the
# environment sees only what is installed here.
python3.14 -m venv --without-pip "$out/venv"
py=$out/venv/bin/python
vpip() { python3.14 -m pip --python "$py" "$@"; }

# pip must finish without a word of warning and find nothing broken.
quiet() {
  local log=$out/pip.log
  "$@" >"$log" 2>&1 || { cat "$log"; return 1; }
  if grep -Eiq 'warning|error|conflict' "$log"; then cat "$log"; return 1; fi
}
installed() {
  quiet vpip check
  "$py" -I "$checks" installed "$1"
}

quiet vpip install --no-build-isolation "$standin"
installed standin
quiet vpip install --no-build-isolation "$native"
installed both
quiet vpip uninstall -y qxpyobjects-native
installed standin
quiet vpip install --no-build-isolation "$native"
quiet vpip uninstall -y qxpyobjects
installed native
quiet vpip uninstall -y qxpyobjects-native
installed none
