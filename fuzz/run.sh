#!/usr/bin/env bash
# Builds the fuzz targets in build/fuzz with clang and runs each for the given number of seconds (default 30),
# starting from the seeds in fuzz/corpus/<target>. Inputs the fuzzer finds go to build/fuzz/corpus/<target>, so the
# committed seeds stay as they are.
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVAN_FUZZ=ON \
  -DQUORVAN_FUZZ_ONLY=ON
cmake --build "$build"

for target in start_params content_type_gate; do
  mkdir -p "$build/corpus/$target"
  echo "== ${target}_fuzz for ${seconds}s"
  "$build/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    "$build/corpus/$target" "$root/fuzz/corpus/$target"
done
