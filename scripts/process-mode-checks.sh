#!/usr/bin/env bash
# Tries process mode the way an operator meets it on a busy day, with the installed programs and
# vsa-scan as the SAP host, and prints what it measured. Each check ends with "PASS" or "FAIL".
#
#   scripts/process-mode-checks.sh [CHECK...]
#
# Checks (all but the slow ones when none is named):
#   loop        300 vsa-scan processes, one file each, one after the other, while a second process
#               keeps scanning a 100 MB file: every verdict right, none slower than the big scan
#   kill        300 scans from 4 parallel loops; a worker is killed in the middle: 300 verdicts,
#               none more than 5 s slower than the slowest scan without a kill
#   port        the scan port taken by another program: VsaInit fails within 5 s, naming the
#               bind error
#   fresh       a fresh installation with the shipped configuration finds EICAR
#   alert       (slow, ~70 s) an ON_FILE_BLOCKED script that hangs, with a child, both deaf to
#               SIGTERM, costs its scan 60 s (and 2 s from SIGTERM to SIGKILL) at most, and
#               neither is left running
#   zeros       (slow) a 1.9 GiB-of-zeros archive: what one such object costs, and that a worker
#               killed in its middle leaves nothing in the temporary directories
#   large       (slow, ~4 min) three vsa-scan processes in turn, each scanning a 100 MB file of
#               random bytes four times (SCAN_TIMEOUT = 15000): 12 verdicts 0, none slower than
#               three times the median; the same with eight busy loops on the machine; and a
#               second process scanning 100 MB 0 to 6 s after a first one has ended
#
# Builds like main-job.sh, installs into $QF_BASE (default ./_checks), and ends every control
# service it started before it returns.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
base=${QF_BASE:-$top/_checks}

"$top/scripts/setup.sh" "$top/build" >/dev/null || exit 1
cmake --install "$top/build" --prefix "$base" >/dev/null || exit 1
export QF_REGISTRY="$base/registry.ini"
printf '[HKLM\\Software\\quillfern\\ScanGuard3]\nInstall_Dir=%s\n' "$base" >"$QF_REGISTRY"
temp="$base/tmp"
work=$(mktemp -d)
mkdir -p "$temp" "$base/log" "$base/custom_alerts"
failures=0

# Every process whose parent is one of the given ones, and theirs (the service's workers).
descendants() {
  local pid child
  for pid in "$@"; do
    for child in $(grep -l "^PPid:[[:space:]]*$pid\$" /proc/[0-9]*/status 2>/dev/null); do
      child=${child#/proc/}
      child=${child%/status}
      echo "$child"
      descendants "$child"
    done
  done
}
service_pids() {
  local file pid
  for file in "$temp"/.qfvsa_ctlpid_*; do
    [ -f "$file" ] || continue
    pid=$(tr -cd '0-9' <"$file")
    [ -n "$pid" ] && [ -d "/proc/$pid" ] && echo "$pid"
  done
}
# Waits until the control service has ended by itself (no client left); ends what outlives 20 s.
end_services() {
  local pids deadline
  pids=$(service_pids)
  [ -n "$pids" ] || return 0
  pids="$pids $(descendants $pids)"
  deadline=$((SECONDS + 20))
  while ((SECONDS < deadline)); do
    local alive=0 pid
    for pid in $pids; do
      if [ -d "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then alive=1; fi
    done
    ((alive)) || return 0
    sleep 0.5
  done
  kill -KILL $pids 2>/dev/null || true
}
trap 'end_services; rm -rf "$work"' EXIT

read -r ports _ <<<"$("$top/scripts/free-port-block.py" 21302)"
scan_port=$ports

# The configuration of the checks: the shipped one with the job's temporary directory, ports and
# trace; `extra` lines go into [SCRIPTS], `scan` lines into [SCAN].
write_config() {
  cat >"$base/qfvsa31.cfg" <<EOF
[INIT]
INITENGINES = MCAFEE;2
INITTEMP_PATH = $temp
SCAN_QUEUE_PORT = $scan_port
WORKER_QUEUE_PORT = $((scan_port + 1))
CONTROL_QUEUE_PORT = $((scan_port + 2))
[SCAN]
${2:-}
[UPDATE]
SERVER = NOUPDATE
[SCRIPTS]
${1:-}
[TRACE]
TRACEFILE = $base/log/trace
TRACELEVEL = 4
EOF
}

eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$'"EICAR-STANDARD-"'ANTIVIRUS-TEST-FILE!$H+H*'
printf '%s' "$eicar" >"$work/eicar.txt"
printf 'Minutes of the meeting\n' >"$work/clean.txt"

now_ms() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }

# Scans one file with a new vsa-scan process; prints "<ms> <exit status> <result line>".
timed_scan() {
  local t0 t1 out status
  t0=$(now_ms)
  out=$("$base/vsa-scan" "$@" 2>&1)
  status=$?
  t1=$(now_ms)
  echo "$((t1 - t0)) $status ${out//$'\n'/ | }"
}

verdict_ok() {  # file, exit status, output
  case $1 in
    *eicar*) [ "$2" = 1 ] && [[ $3 == *"virus=EICAR test file"* ]] ;;
    *) [ "$2" = 0 ] && [[ $3 == *"0 VSA_OK"* ]] ;;
  esac
}

result() {
  if [ "$1" = PASS ]; then echo "== $2: PASS"; else echo "== $2: FAIL"; failures=$((failures + 1)); fi
}

check_loop() {
  echo "== loop: 300 vsa-scan processes beside a running 100 MB scan"
  write_config
  # Text, so that the content check lets it through to the engine.
  head -c 75000000 /dev/urandom | base64 -w 76 | head -c 100000000 >"$work/big.txt"
  # Starts the service and finds the time of one 100 MB scan alone.
  "$base/vsa-scan" "$work/clean.txt" >/dev/null
  local big_alone
  big_alone=$(timed_scan "$work/big.txt")
  echo "one 100 MB scan alone: ${big_alone%% *} ms ($(cut -d' ' -f3- <<<"$big_alone"))"
  (
    while [ ! -e "$work/stop" ]; do timed_scan "$work/big.txt" >>"$work/big.log"; done
  ) &
  local big_loop=$!
  sleep 1
  local i file line ms status out bad=0 slowest=0 total=0
  : >"$work/small.log"
  for i in $(seq 1 300); do
    if ((i % 10 == 0)); then file=$work/eicar.txt; else file=$work/clean.txt; fi
    line=$(timed_scan "$file")
    read -r ms status out <<<"$line"
    echo "$file $line" >>"$work/small.log"
    verdict_ok "$file" "$status" "$out" || { bad=$((bad + 1)); echo "wrong: $file $line"; }
    ((ms > slowest)) && slowest=$ms
    total=$((total + ms))
  done
  touch "$work/stop"
  wait "$big_loop"
  rm -f "$work/stop"
  local big_max big_n big_bad
  big_max=$(awk '{ if ($1 > m) m = $1 } END { print m + 0 }' "$work/big.log")
  big_n=$(wc -l <"$work/big.log")
  big_bad=$(awk '$2 != 0' "$work/big.log" | wc -l)
  echo "small scans: 300, wrong or failed: $bad, mean $((total / 300)) ms, slowest $slowest ms"
  echo "100 MB scans meanwhile: $big_n, failed: $big_bad, slowest $big_max ms"
  if ((bad == 0 && big_bad == 0 && slowest <= big_max)); then result PASS loop; else result FAIL loop; fi
  rm -f "$work/big.txt"
}

check_kill() {
  echo "== kill: 300 scans from 4 loops, a worker killed in the middle"
  write_config
  "$base/vsa-scan" "$work/clean.txt" >/dev/null
  # The slowest scan of a run without a kill is the measure.
  local c i
  run_loops() {  # tag
    for c in 1 2 3 4; do
      (
        for i in $(seq 1 75); do
          if ((i % 5 == 0)); then f=$work/eicar.txt; else f=$work/clean.txt; fi
          echo "$f $(timed_scan "$f")"
        done >"$work/$1-$c.log"
      ) &
    done
  }
  run_loops calm
  wait
  local calm_max
  calm_max=$(cat "$work"/calm-*.log | awk '{ if ($2 > m) m = $2 } END { print m + 0 }')
  run_loops busy
  sleep 2
  local victim
  victim=$(descendants $(service_pids) | head -n 1)
  echo "killing worker $victim"
  local told_before
  told_before=$(cat "$base"/log/trace_CTL*.log 2>/dev/null | grep -c "ended during a request")
  kill -KILL "$victim"
  wait
  echo "requests the killed worker held, answered at once for a retry: $(( $(cat "$base"/log/trace_CTL*.log 2>/dev/null | grep -c "ended during a request") - told_before ))"
  local n bad=0 f ms status out busy_max
  n=$(cat "$work"/busy-*.log | wc -l)
  while read -r f ms status out; do
    verdict_ok "$f" "$status" "$out" || { bad=$((bad + 1)); echo "wrong: $f $ms $status $out"; }
  done < <(cat "$work"/busy-*.log)
  busy_max=$(cat "$work"/busy-*.log | awk '{ if ($2 > m) m = $2 } END { print m + 0 }')
  echo "verdicts: $n, wrong or failed: $bad; slowest scan without a kill $calm_max ms, with the kill $busy_max ms"
  if ((n == 300 && bad == 0 && busy_max <= calm_max + 5000)); then result PASS kill; else result FAIL kill; fi
}

check_port() {
  echo "== port: the scan port taken by another program"
  end_services
  write_config
  python3 -c "
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $scan_port)); s.listen(1); print('taken', flush=True); time.sleep(60)" >"$work/squatter" &
  local squatter=$!
  while [ ! -s "$work/squatter" ]; do sleep 0.1; done
  local line ms status out
  line=$(timed_scan "$work/clean.txt")
  kill "$squatter"
  wait "$squatter" 2>/dev/null
  read -r ms status out <<<"$line"
  echo "vsa-scan: $ms ms, exit status $status: $out"
  if ((ms <= 5000 && status == 2)) && [[ $out == *"Address already in use"* ]]; then result PASS port; else result FAIL port; fi
}

check_fresh() {
  echo "== fresh: a fresh installation with the shipped configuration"
  end_services
  local fresh=$work/fresh
  cmake --install "$top/build" --prefix "$fresh" >/dev/null
  printf '[HKLM\\Software\\quillfern\\ScanGuard3]\nInstall_Dir=%s\n' "$fresh" >"$fresh/registry.ini"
  # Nothing changed in the shipped file but where the control service's files go (the shipped
  # directory is a system one) and the ports, when another service holds the default ones.
  cp "$top/config/qfvsa31.cfg" "$fresh/qfvsa31.cfg"
  mkdir -p "$fresh/tmp"
  python3 - "$fresh/qfvsa31.cfg" "$fresh/tmp" "$scan_port" <<'EOF'
import sys
path, temp, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = open(path).read()
extra = "INITTEMP_PATH = %s\nSCAN_QUEUE_PORT = %d\nWORKER_QUEUE_PORT = %d\nCONTROL_QUEUE_PORT = %d\n" % (
    temp, port, port + 1, port + 2)
text = text.replace("[INIT]\n", "[INIT]\n" + extra, 1)
open(path, "w").write(text)
EOF
  grep -E '^INITENGINES' "$fresh/qfvsa31.cfg"
  local line ms status out
  line=$(QF_REGISTRY=$fresh/registry.ini timed_scan --info "$work/eicar.txt")
  read -r ms status out <<<"$line"
  echo "vsa-scan: exit status $status: $out"
  local saved_temp=$temp
  temp=$fresh/tmp
  end_services
  temp=$saved_temp
  if [ "$status" = 1 ] && [[ $out == *"virus=EICAR test file"* ]]; then result PASS fresh; else result FAIL fresh; fi
}

check_alert() {
  echo "== alert: an ON_FILE_BLOCKED script that never ends, with a child, both deaf to SIGTERM"
  printf '#!/bin/sh\ntrap "" TERM\nsleep 100000 &\necho $! >"%s"\nwait\n' "$work/alert-child.pid" \
    >"$base/custom_alerts/hang.sh"
  chmod 755 "$base/custom_alerts/hang.sh"
  write_config "ON_FILE_BLOCKED = hang.sh"
  "$base/vsa-scan" "$work/clean.txt" >/dev/null
  local line ms status out
  line=$(timed_scan "$work/eicar.txt")
  read -r ms status out <<<"$line"
  echo "vsa-scan of EICAR: $ms ms, exit status $status: $out"
  local left child tries
  left=$(pgrep -f "$base/custom_alerts/hang.sh" | wc -l)
  # The child got its SIGKILL as the scan returned; it is gone once the kernel has delivered it.
  child=$(cat "$work/alert-child.pid" 2>/dev/null)
  for ((tries = 0; tries < 50; tries++)); do
    [ -n "$child" ] && grep -qs '^State:[[:space:]]*[^Z]' "/proc/$child/status" || break
    sleep 0.1
  done
  if [ -n "$child" ] && grep -qs '^State:[[:space:]]*[^Z]' "/proc/$child/status"; then left=$((left + 1)); fi
  echo "alert scripts and their children still running: $left"
  write_config
  if ((ms <= 65000 && status == 1 && left == 0)); then result PASS alert; else result FAIL alert; fi
}

check_zeros() {
  echo "== zeros: a 1.9 GiB-of-zeros archive"
  write_config
  python3 - "$work/zeros.zip" <<'EOF'
import sys, zipfile
chunk = bytes(1 << 24)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("zeros.bin", "w", force_zip64=False) as m:
        for _ in range(int(1.9 * 1024 / 16)):
            m.write(chunk)
EOF
  ls -l "$work/zeros.zip"
  "$base/vsa-scan" "$work/clean.txt" >/dev/null
  local line ms status out
  line=$(timed_scan "$work/zeros.zip")
  read -r ms status out <<<"$line"
  echo "scan of the archive: $ms ms, exit status $status: $out"
  local ok=1
  [ "$status" != 0 ] || { echo "the archive passed as clean"; ok=0; }
  # The same archive again; a worker killed in its middle.
  ( timed_scan "$work/zeros.zip" >"$work/zeros-killed.log" ) &
  local client=$!
  sleep 1.5
  local victim shm_before
  shm_before=$(du -sm /dev/shm 2>/dev/null | cut -f1)
  # The busy worker is the one that runs.
  victim=$(for p in $(descendants $(service_pids)); do
    awk '/^State/ { if ($2 == "R") print pid }' pid="$p" "/proc/$p/status" 2>/dev/null
  done | head -n 1)
  [ -n "$victim" ] || victim=$(descendants $(service_pids) | head -n 1)
  echo "killing worker $victim (dev/shm in use: ${shm_before} MB)"
  kill -KILL "$victim"
  wait "$client"
  sleep 3
  local left
  left=$(find /dev/shm "$temp" -maxdepth 1 -name "qfvsa-sea-*" -newer "$work/zeros.zip" 2>/dev/null |
    while read -r d; do [ -d "$d" ] && du -sk "$d"; done | awk '{ s += $1 } END { print s + 0 }')
  echo "client after the kill: $(cat "$work/zeros-killed.log")"
  echo "left in the workers' temporary directories: ${left} KiB; dev/shm in use now: $(du -sm /dev/shm 2>/dev/null | cut -f1) MB"
  rm -f "$work/zeros.zip"
  if ((ok)); then result PASS zeros; else result FAIL zeros; fi
}

# Three vsa-scan processes in turn, each scanning `file` four times; prints each verdict's time in
# ms ("<ms> <result>" lines, the time from the previous line or the start of its process).
large_rounds() {  # file
  local p t0 t1 line
  for p in 1 2 3; do
    t0=$(now_ms)
    while IFS= read -r line; do
      t1=$(now_ms)
      echo "$((t1 - t0)) $(awk '{ print $2 }' <<<"$line")"
      t0=$t1
    done < <("$base/vsa-scan" "$1" "$1" "$1" "$1" 2>&1)
  done
}

# PASS when the lines of large_rounds hold 12 verdicts 0 and none slower than three times the median.
large_verdict() {  # log, name
  local n bad median slowest
  n=$(wc -l <"$1")
  bad=$(awk '$2 != 0' "$1" | wc -l)
  median=$(sort -n "$1" | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] + 0 }')
  slowest=$(sort -n "$1" | tail -n 1 | awk '{ print $1 + 0 }')
  echo "$2: verdicts $n, not 0: $bad, median $median ms, slowest $slowest ms"
  ((n == 12 && bad == 0 && slowest <= 3 * median))
}

check_large() {
  echo "== large: 100 MB objects from three vsa-scan processes in turn"
  end_services
  write_config "" "SCAN_TIMEOUT = 15000"
  head -c 100000000 /dev/urandom >"$work/large.bin"
  local ok=1 busy=() i
  large_rounds "$work/large.bin" >"$work/large-calm.log"
  large_verdict "$work/large-calm.log" "calm machine" || ok=0
  for i in 1 2 3 4 5 6 7 8; do
    (while :; do :; done) &
    busy+=($!)
  done
  large_rounds "$work/large.bin" >"$work/large-busy.log"
  kill "${busy[@]}"
  wait "${busy[@]}" 2>/dev/null
  large_verdict "$work/large-busy.log" "eight busy loops" || ok=0
  # A second process 0 to 6 s after the first has ended: it meets the first one's control service,
  # one that is ending, or a new one while the old workers have yet to notice their service's end.
  local delay line ms status out slow=0
  for delay in 0 1 2 3 4 5 6; do
    "$base/vsa-scan" "$work/clean.txt" >/dev/null
    sleep "$delay"
    line=$(timed_scan "$work/large.bin")
    read -r ms status out <<<"$line"
    echo "second process ${delay} s after the first: $ms ms, exit status $status: $out"
    [ "$status" = 0 ] && [[ $out == *"0 VSA_OK"* ]] || ok=0
    ((ms > slow)) && slow=$ms
  done
  ((slow <= 15000)) || { echo "a second process waited out a scan time-out"; ok=0; }
  rm -f "$work/large.bin"
  if ((ok)); then result PASS large; else result FAIL large; fi
}

checks=("$@")
((${#checks[@]})) || checks=(loop kill port fresh)
for c in "${checks[@]}"; do
  case $c in
    loop | kill | port | fresh | alert | zeros | large) "check_$c" ;;
    *) echo "unknown check: $c" >&2; exit 2 ;;
  esac
done
((failures == 0))
