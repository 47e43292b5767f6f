#!/usr/bin/env bash
# Sets up, builds, installs into a base directory (default ./_install, or $QF_BASE) and scans three
# sample objects through the adapter as an SAP host would, with the McAfee engine in process mode
# and two workers: a clean text, the EICAR test file, and EICAR deflated inside a ZIP archive. It
# prints the engine VsaInit reported and each verdict, checks them, and waits until the control
# service it started has ended again, so that a second run starts from the same state.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
base=${QF_BASE:-$top/_install}

"$top/scripts/setup.sh" "$top/build"
cmake --install "$top/build" --prefix "$base" >/dev/null

# The registry stand-in names the installation directory.
export QF_REGISTRY="$base/registry.ini"
printf '[HKLM\\Software\\quillfern\\ScanGuard3]\nInstall_Dir=%s\n' "$base" >"$QF_REGISTRY"

# The job's own temporary directory: the control service's lock, PID and heartbeat files live
# there, named with the configuration hash.
temp="$base/tmp"
mkdir -p "$temp" "$base/log"

# The control service in process mode lives as long as a client sends heartbeats, then ends by
# itself (a few seconds), its workers with it. Wait for that; whatever outlives twice that long is
# ended by its process id.
wait_for_service_end() {
  local pids=() pid file deadline status
  for file in "$temp"/.qfvsa_ctlpid_*; do
    [ -f "$file" ] || continue
    pid=$(tr -cd '0-9' <"$file")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || continue
    pids+=("$pid")
    # Its workers: the processes whose parent it is.
    for status in $(grep -l "^PPid:[[:space:]]*$pid\$" /proc/[0-9]*/status 2>/dev/null || true); do
      status=${status#/proc/}
      pids+=("${status%/status}")
    done
  done
  ((${#pids[@]})) || return 0
  deadline=$((SECONDS + 15))
  while ((SECONDS < deadline)); do
    local alive=0
    for pid in "${pids[@]}"; do
      if [ -d "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then alive=1; fi
    done
    ((alive)) || { echo "(the control service and its workers have ended)"; return 0; }
    sleep 0.5
  done
  echo "main job: ending what still runs after 15 s: ${pids[*]}" >&2
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

# The default queue ports when they are free, else the first free block of three: a service of
# another installation on this machine must not answer our scans.
ports=$("$top/scripts/free-port-block.py" 10302 20302)
read -r scan_port worker_port control_port <<<"$ports"
wait_for_service_end

cat >"$base/qfvsa31.cfg" <<EOF
# Written by scripts/main-job.sh: the McAfee engine with two workers, its control service started
# by vsa-core as a process.
[INIT]
INITENGINES = MCAFEE;2
INITTEMP_PATH = $temp
SCAN_QUEUE_PORT = $scan_port
WORKER_QUEUE_PORT = $worker_port
CONTROL_QUEUE_PORT = $control_port

[UPDATE]
# No updater is installed yet: without this the service would try to start one at every pass.
SERVER = NOUPDATE

[TRACE]
TRACEFILE = $base/log/trace
TRACELEVEL = 6
EOF

samples=$(mktemp -d)
trap 'rm -rf "$samples"; wait_for_service_end' EXIT
printf 'Quarterly report\nNothing to see here.\n' >"$samples/report.txt"
# The EICAR test string is put together here, so that no file of the repository holds it whole.
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$'"EICAR-STANDARD-"'ANTIVIRUS-TEST-FILE!$H+H*'
# Named for what it holds, text: the host asks for the MIME check, which blocks an object whose
# extension does not fit its content (eicar.com would be blocked by policy before any engine).
printf '%s' "$eicar" >"$samples/eicar.txt"
python3 - "$samples/eicar.txt" "$samples/eicar.zip" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    z.write(sys.argv[1], "docs/eicar.com")
EOF
# A stored member would show the string in the archive's raw bytes; it must be found by opening
# the archive.
if grep -qF "$eicar" "$samples/eicar.zip"; then
  echo "main job: the ZIP sample is not deflated" >&2
  exit 1
fi

echo "== scanning with the McAfee engine, 2 workers, queue ports $scan_port-$control_port (traces: $base/log)"
status=0
output=$("$base/vsa-scan" --info "$samples/report.txt" "$samples/eicar.txt" "$samples/eicar.zip") || status=$?
printf '%s\n' "$output" | sed "s|$samples/||"

# What each sample must give: accepted, or the detection with its virus name.
check() {
  if printf '%s\n' "$output" | grep -qF "$samples/$1: $2"; then
    echo "ok: $1 -> $3"
  else
    echo "UNEXPECTED: $1 should give $3" >&2
    failed=1
  fi
}
failed=0
echo
check report.txt "0 VSA_OK" "clean"
check eicar.txt "-2 VSA_E_VIRUS_FOUND virus=EICAR test file" "EICAR test file"
check eicar.zip "-2 VSA_E_VIRUS_FOUND virus=EICAR test file" "EICAR test file"
if ((status != 1 || failed)); then
  echo "main job: verdicts not as expected (vsa-scan exit status $status)" >&2
  exit 1
fi
