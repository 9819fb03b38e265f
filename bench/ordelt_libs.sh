#!/bin/sh
# Prints the program's static libraries of build directory $1 in link order, highest layer
# first, for the benchmarks that link them by hand. Build their top, ordelt_cli, first.
set -eu
for layer in cli app engine archive device downloads records platform core; do
  printf '%s ' "$1/libordelt_$layer.a"
done
