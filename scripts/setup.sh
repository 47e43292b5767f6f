#!/usr/bin/env bash
# Installs the Debian packages the build needs (only when one is missing) and builds the project
# into build/ (or the directory given as $1, with further CMake options after it). With
# --with-test-packages first, it also installs the packages that only the tests use.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# What the build and the main job need.
packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libzmq3-dev libczmq-dev libminizip-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  libre2-dev libmagic-dev libmagic-mgc libclamav-dev libgsf-1-dev libb64-dev libicapapi-dev
  python3
)
# What only the tests need; installed with --with-test-packages (scripts/test-all.sh does).
test_packages=(
  clamav-testfiles c-icap libc-icap-mod-virus-scan clamav-daemon zip unzip ncompress qpdf openssl
)
if [ "${1:-}" = "--with-test-packages" ]; then
  packages+=("${test_packages[@]}")
  shift
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # Some of these packages bring system services (a scan daemon, an ICAP server, a signature
  # downloader). The tests start their own instances; none is started here: while the packages
  # install, the service policy refuses every start, and afterwards none is left enabled.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
    own_policy=1
  fi
  status=0
  { "${as_root[@]}" apt-get update -qq &&
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } || status=$?
  ((own_policy)) && "${as_root[@]}" rm -f "$policy"
  ((status == 0)) || exit "$status"
  if command -v deb-systemd-helper >/dev/null; then
    for unit in clamav-daemon.service clamav-daemon.socket clamav-freshclam.service c-icap.service; do
      "${as_root[@]}" deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
    done
  fi
fi

build=${1:-$top/build}
shift || true
mkdir -p "$build"
log="$build/build.log"
echo "setup: building in $build (log: $log)"
# A configured tree without new options is only built: the build itself configures again when a
# CMake file changed, so a second run costs no more than the build's own check.
configure=1
[ -f "$build/CMakeCache.txt" ] && (($# == 0)) && configure=0
if ! { { ((configure == 0)) || cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"; } &&
       cmake --build "$build" -j"$(nproc)"; } >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "setup: build failed (full log: $log)"
  exit 1
fi
