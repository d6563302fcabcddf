# Shared by scripts/demo, scripts/test and scripts/bench: makes (once) and enters
# the build root, a Debian testing tree that carries CPython 3.14 and the
# whole toolchain. Sourced, not run.
#
# The root lives outside the repository and is reused; apt runs again only
# when the package list below changes. Every command runs inside it through a
# private mount namespace, so no mount outlives the command.
#
# Users source this into their own interactive shell: it sets no shell option
# (errexit there would close the shell at the first failing command). The
# scripts set their own; the functions check every step themselves, since
# errexit is off wherever a caller writes `qx_run ... || ...`.

QX_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QX_ROOT=${QX_ROOT:-/var/cache/qxobjects/root}

QX_PACKAGES=(
  python3.14 libpython3.14-dev python3-dev python3-pip python3-scikit-build-core
  g++ clang llvm-21 libclang-rt-21-dev libfuzzer-21-dev cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libzstd-dev libssl-dev nettle-dev libgmp-dev
  python3-pytest python3-hypothesis python3-numpy
  python3-msgpack python3-msgspec python3-zstandard python3-cryptography
  python3-pycryptodome python3-gmpy2 python3-yarl python3.14-dbg
)

qx_log() { printf '[env] %s\n' "$*" >&2; }

# The Debian mirror this machine's apt already uses (the URIs: line of the
# deb822 sources, or the first deb line of a classic sources.list).
qx_mirror() {
  local uri
  uri=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -v security | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '{print $2}' | grep -v security | grep -i debian | head -n 1 || true)
  fi
  [ -n "$uri" ] || { qx_log "no Debian mirror found in the apt sources"; return 1; }
  printf '%s\n' "$uri"
}

qx_apt_root() {
  chroot "$QX_ROOT" env DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Check-Valid-Until=false -q "$@"
}

qx_ensure_root() {
  local stamp="$QX_ROOT/.qx-packages" want mirror tmp log
  want=$(printf '%s\n' "${QX_PACKAGES[@]}")
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  if [ ! -x "$QX_ROOT/usr/bin/apt-get" ]; then
    if ! command -v debootstrap >/dev/null; then
      qx_log "installing debootstrap"
      apt-get install -y -q debootstrap >/dev/null 2>&1 || {
        apt-get -o Acquire::Check-Valid-Until=false update -q >/dev/null &&
          apt-get install -y -q debootstrap >/dev/null
      } || return 1
    fi
    mirror=$(qx_mirror) || return 1
    tmp="$QX_ROOT.partial"
    rm -rf "$tmp" && mkdir -p "$(dirname "$QX_ROOT")" || return 1
    qx_log "creating the Debian testing root at $QX_ROOT (one to three minutes)"
    debootstrap --variant=minbase testing "$tmp" "$mirror" >"$tmp.log" 2>&1 ||
      { tail -n 20 "$tmp.log" >&2; return 1; }
    rm -f "$tmp.log"
    mv "$tmp" "$QX_ROOT" || return 1
  fi
  cp -L /etc/resolv.conf "$QX_ROOT/etc/resolv.conf" 2>/dev/null || true
  # apt's messages go to a log, shown only when it fails: a root without an
  # init system or /dev/pts draws warnings from apt and from the packages'
  # scripts that are expected there.
  log="$QX_ROOT/.qx-apt.log"
  qx_log "installing the toolchain into the root (apt's messages go to $log)"
  { qx_apt_root update && qx_apt_root install -y --no-install-recommends "${QX_PACKAGES[@]}"; } >"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; return 1; }
  printf '%s\n' "$want" >"$stamp"
}

# The number of parallel jobs: QX_JOBS, a whole number of at least 1, or
# every core when it is unset or empty.
qx_jobs() {
  local jobs=${QX_JOBS:-}
  if [ -z "$jobs" ]; then
    nproc
  elif [[ $jobs =~ ^[1-9][0-9]{0,3}$ ]]; then
    printf '%s\n' "$jobs"
  else
    qx_log "QX_JOBS must be a whole number from 1 to 9999, not '$jobs'"
    return 1
  fi
}

# qx_run CMD...: run a shell command inside the root, from the repository,
# with QX_JOBS set (see qx_jobs) and no other variable of the caller's.
# Already inside (or on a machine that has the toolchain, QX_NATIVE=1): run it here.
qx_run() {
  local jobs
  jobs=$(qx_jobs) || return
  if [ -n "${QX_IN_ROOT:-}" ] || [ -n "${QX_NATIVE:-}" ]; then
    (cd "$QX_REPO" && QX_JOBS=$jobs /bin/bash -c "$*")
    return
  fi
  qx_ensure_root || return
  mkdir -p "$QX_ROOT/src" || return
  unshare -m -- /bin/sh -c '
    set -e
    root=$1; repo=$2; jobs=$3; shift 3
    mount --make-rprivate / 2>/dev/null || true
    mount --bind "$repo" "$root/src"
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/dev/shm" 2>/dev/null || true
    exec chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      LANG=C.UTF-8 QX_IN_ROOT=1 QX_JOBS="$jobs" /bin/bash -c "cd /src && $*"
  ' qx-run "$QX_ROOT" "$QX_REPO" "$jobs" "$*"
}
