#!/usr/bin/env bash
# The support archive of a 200 MB session directory (logs, firmware images, flash dumps):
# zipDirectory side by side with `zip -r -q` (Info-ZIP, default level) on the same tree.
# Targets: time at most 1.0 times zip's, size within 2 %, peak memory independent of file sizes
# (compare the peak above idle with the largest file: it must stay far below).
#
# Usage: bench/archive.sh [megabytes] [runs]      (BUILD_DIR defaults to build)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
megabytes="${1:-200}"
runs="${2:-3}"

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target ordelt_cli >/dev/null
command -v zip >/dev/null || { echo "zip (Info-ZIP) is needed: apt-get install zip" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

g++ -std=c++20 -O2 -I "$root/src" "$root/bench/archive_bench.cpp" $("$root/bench/ordelt_libs.sh" "$build") \
  -lre2 -lssl -lcrypto -lcurl -lzip -lserialport -lpthread -o "$work/archive_bench"

# A session as a long day of service leaves it: text logs, downloaded images (incompressible),
# flash dumps (mostly erased 0xFF with some code), read-back copies.
python3 - "$work/session" "$megabytes" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
rng = random.Random(20261215)
os.makedirs(root)
def put(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)
line = "2026-12-15 10:00:00 [device] [CAN] frame 0x123 ok, напряжение 12.4 В\n".encode()
written = put("session.log", line * (4 * 1024 * 1024 // len(line)))
written += put("session.json", b'{"toolVersion": "0.4.10"}\n')
n = 0
while written < total:
    op = "2026-12-15_10-%02d-%02d_flash" % (n // 60, n % 60)
    image = rng.randbytes(6 * 1024 * 1024)
    written += put(op + "/firmware/firmware_s3.bin", image)
    written += put(op + "/readback-firmware_s3.bin", image)
    dump = bytearray(b"\xff" * (8 * 1024 * 1024))
    dump[0:len(image) // 4] = image[:len(image) // 4]
    written += put(op + "/flash-dump.bin", bytes(dump))
    written += put(op + "/operation.log", line * 20000)
    written += put(op + "/operation.json", b'{"success": true}\n')
    n += 1
PY

results="$("$work/archive_bench" "$work/session" "$runs")"
zip_results=""
for ((i = 0; i < runs; i++)); do
  rm -f "$work/session.zip"
  start=$(date +%s.%N)
  (cd "$work" && zip -r -q session.zip session)
  end=$(date +%s.%N)
  zip_results+="zip $(stat -c %s "$work/session.zip") $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }') - -"$'\n'
done
input=$(du -sb "$work/session" | cut -f1)
largest=$(find "$work/session" -type f -printf '%s\n' | sort -n | tail -1)

printf 'session: %d bytes, largest file %d KiB\n' "$input" $((largest / 1024))
printf '%-8s %12s %10s %12s %12s\n' case bytes seconds "idle KiB" "peak KiB"
printf '%s\n%s' "$results" "$zip_results" | awk 'NF == 5 {
  printf "%-8s %12d %10.3f %12s %12s\n", $1, $2, $3, $4, $5 }'
printf '%s\n%s' "$results" "$zip_results" | awk -v largest="$largest" '
  NF == 5 && $1 == "ordelt" { if (!o || $3 < o) o = $3; os = $2; if ($5 - $4 > grow) grow = $5 - $4 }
  NF == 5 && $1 == "zip" { if (!z || $3 < z) z = $3; zs = $2 }
  END {
    printf "best time: ordelt %.3f s, zip %.3f s, ratio %.2f (target <= 1.00: %s)\n",
      o, z, o / z, (o <= z ? "met" : "MISSED")
    printf "size: ordelt %d, zip %d, difference %.2f %% (target within 2 %%: %s)\n",
      os, zs, 100 * (os - zs) / zs, ((os - zs) / zs <= 0.02 && (zs - os) / zs <= 0.02 ? "met" : "MISSED")
    printf "peak above idle: %d KiB with a largest file of %d KiB\n", grow, largest / 1024
  }'
