#!/bin/sh
# Builds and runs the runCommand streaming benchmark against the project's own build.
#   bench/run_command.sh [megabytes]        (BUILD_DIR=... to use another build directory)
# Not run by CTest.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${BUILD_DIR:-"$repo/build"}
# Absolute, since the link below runs inside it.
case $build in /*) ;; *) build="$PWD/$build" ;; esac

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja
fi
cmake --build "$build" --target ordelt_cli

# The libraries the program itself links with, taken from the generated Ninja file when it
# names them, so a new dependency of the library does not break this script.
libs=""
if [ -f "$build/build.ninja" ]; then
  libs=$(awk '/^build ordelt-tool:/ { f = 1 } f && /LINK_LIBRARIES =/ { sub(/.*LINK_LIBRARIES = /, ""); print; exit }' \
    "$build/build.ninja" | sed 's/libordelt_[a-z_]*\.a//g')
fi
libs="$libs -lre2 -lssl -lcrypto -lcurl -pthread"

out="$build/bench"
mkdir -p "$out"
# shellcheck disable=SC2086 # $libs is a list of words
(cd "$build" && g++ -std=c++20 -O2 -I"$repo/src" "$here/run_command_bench.cpp" \
  $("$here/ordelt_libs.sh" "$build") $libs -o "$out/run_command_bench")
"$out/run_command_bench" "$@"
