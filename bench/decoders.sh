#!/usr/bin/env bash
# utf8StreamDecoder and utf8LineDecoder throughput on an ASCII log, a Cyrillic log and random
# bytes, fed in 4 KiB chunks, side by side with `iconv -f UTF-8 -t UTF-8 -c` on the same bytes.
# Targets for the stream decoder: 1000 MB/s on ASCII, 300 MB/s on Cyrillic.
#
# Usage: bench/decoders.sh [MiB per input]      (BUILD_DIR defaults to build; default 64 MiB)
# Not run by CTest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
mib="${1:-64}"

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target ordelt_cli >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

g++ -std=c++20 -O2 -I "$root/src" "$root/bench/decoders_bench.cpp" \
  $("$root/bench/ordelt_libs.sh" "$build") -lre2 -lssl -lcrypto -lcurl -lpthread -o "$work/decoders_bench"

results="$("$work/decoders_bench" "$work" "$mib")"

# The peer: iconv over the same files, best of three.
for input in ascii cyrillic random; do
  file="$work/$input.bin"
  best=""
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    iconv -f UTF-8 -t UTF-8 -c <"$file" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    best=$(awk -v a="${best:-$t}" -v b="$t" 'BEGIN { print (b < a ? b : a) }')
  done
  results+=$'\n'"iconv-c $input $(stat -c %s "$file") $best"
done

printf '%-18s %-9s %8s %9s %10s %8s\n' decoder input MiB seconds "MB/s" target
echo "$results" | sort -s -k2,2 | awk '
  {
    name = $1; input = $2; bytes = $3; seconds = $4
    rate = seconds > 0 ? bytes / seconds / 1e6 : 0
    target = "-"
    if (name == "utf8StreamDecoder" && input == "ascii") target = 1000
    if (name == "utf8StreamDecoder" && input == "cyrillic") target = 300
    verdict = target == "-" ? "-" : (rate >= target ? "met" : "MISSED")
    printf "%-18s %-9s %8.0f %9.3f %10.0f %8s\n", name, input, bytes / 1048576, seconds, rate, verdict
  }'
