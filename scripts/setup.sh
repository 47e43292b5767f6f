#!/usr/bin/env bash
# Installs the Debian packages the build needs (only when one is missing) and builds the project
# into build/ (or the directory given as $1, with further CMake options after it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libzmq3-dev libczmq-dev libminizip-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  libre2-dev libmagic-dev libmagic-mgc libclamav-dev clamav-testfiles libgsf-1-dev libb64-dev
  c-icap libc-icap-mod-virus-scan clamav-daemon zip unzip ncompress python3
  qpdf openssl libicapapi-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${1:-$top/build}
shift || true
mkdir -p "$build"
log="$build/build.log"
echo "setup: building in $build (log: $log)"
if ! { cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
       cmake --build "$build" -j"$(nproc)"; } >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "setup: build failed (full log: $log)"
  exit 1
fi
