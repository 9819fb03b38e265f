#!/usr/bin/env bash
# Serial monitor throughput: a writer pushes ASCII and Cyrillic device lines into a
# pseudo-terminal as fast as it takes them; the program's monitor (App::Connect with a real
# engine, so every chunk becomes a "serial:data" event and a session.log entry) reads it, and,
# side by side, pyserial's miniterm (`python3 -m serial.tools.miniterm`, Debian's python3-serial)
# reads the same feed into a file. Reported: bytes per second delivered, bytes lost (as events,
# and in session.log without line ends), and CPU seconds of the reader per MB. "ordelt-bare" is
# the monitor without an engine (events only, no records), for comparison.
# Targets: at least 400 KB/s sustained (a 4-Mbaud link) with nothing lost, and less CPU per MB
# than miniterm.
#
# Usage: bench/monitor.sh [seconds]      (BUILD_DIR defaults to build; default 30 seconds)
# Not run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
seconds="${1:-30}"

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target ordelt_cli >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

g++ -std=c++20 -O2 -I "$root/src" "$root/bench/monitor_bench.cpp" \
  $("$root/bench/ordelt_libs.sh" "$build") -lre2 -lssl -lcrypto -lcurl -lzip -lserialport -lpthread \
  -o "$work/monitor_bench"

results="$("$work/monitor_bench" ordelt "$seconds" "$work")"
# The same monitor without session records, to show what the per-line log appends cost.
results+=$'\n'"$("$work/monitor_bench" ordelt-bare "$seconds" "$work")"
if /usr/bin/python3 -c 'import serial.tools.miniterm' 2>/dev/null; then
  results+=$'\n'"$("$work/monitor_bench" miniterm "$seconds" "$work")"
else
  echo "miniterm not found: install python3-serial (scripts/setup)" >&2
fi

printf '%-11s %10s %10s %9s %9s %9s %9s\n' reader MB "KB/s" lost "lost-log" "CPU s/MB" target
echo "$results" | awk '
  {
    name = $1; written = $2; delivered = $3; logged = $4; seconds = $5; cpu = $6; crlf = $7
    mb = delivered / 1e6
    rate = seconds > 0 ? delivered / seconds / 1e3 : 0
    lost = written - delivered
    lostLog = logged == "-" ? "-" : (written - crlf) - logged
    perMB = mb > 0 ? cpu / mb : 0
    if (name == "miniterm") peerPerMB = perMB
    row[NR] = sprintf("%-11s %10.1f %10.0f %9d %9s %9.4f", name, mb, rate, lost, lostLog, perMB)
    kind[NR] = name; rates[NR] = rate; losts[NR] = lost + (lostLog == "-" ? 0 : lostLog)
    perMBs[NR] = perMB
  }
  END {
    for (i = 1; i <= NR; i++) {
      verdict = "-"
      if (kind[i] == "ordelt") {
        ok = rates[i] >= 400 && losts[i] == 0 && (peerPerMB == "" || perMBs[i] < peerPerMB)
        verdict = ok ? "met" : "MISSED"
      }
      printf "%s %9s\n", row[i], verdict
    }
  }'
