#!/usr/bin/env bash
# logExternal lines per second, against the target of 20,000 lines/s and, as a peer, a shell
# loop that also opens, appends and closes the file for every line.
#
# Usage: bench/log_external.sh [lines]      (BUILD_DIR defaults to build)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
lines="${1:-20000}"
target=20000

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target ordelt_cli >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

g++ -std=c++20 -O2 -I "$root/src" "$root/bench/log_external_bench.cpp" \
  $("$root/bench/ordelt_libs.sh" "$build") -lre2 -lssl -lcrypto -lcurl -lpthread -o "$work/log_external_bench"

results="$("$work/log_external_bench" "$lines")"

# The peer: one open, append and close per line, by the shell's own redirection.
shell_lines=$((lines / 4))
start=$(date +%s.%N)
for ((i = 0; i < shell_lines; i++)); do
  printf '[%s] [%s] %s\n' "2026-03-04 09:05:03" device "I (1234) wifi: station connected" \
    >>"$work/peer.log"
done
end=$(date +%s.%N)
results+=$'\n'"shell printf >> file (peer) $shell_lines $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')"

printf '%-36s %10s %10s %14s %10s\n' case lines seconds "lines/s" target
echo "$results" | awk -v target="$target" '
  {
    seconds = $NF; count = $(NF - 1); name = $1
    for (i = 2; i <= NF - 2; i++) name = name " " $i
    rate = seconds > 0 ? count / seconds : 0
    verdict = name ~ /peer/ ? "-" : (rate >= target ? "met" : "MISSED")
    printf "%-36s %10d %10.3f %14.0f %10s\n", name, count, seconds, rate, verdict
  }'
