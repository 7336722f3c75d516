#!/usr/bin/env bash
# Builds the fuzz targets in build/fuzz with clang and runs each for the given number of seconds (default 30),
# starting from the seeds in fuzz/corpus/<target>. Inputs the fuzzer finds go to build/fuzz/corpus/<target>, so the
# committed seeds stay as they are; crashing inputs go to build/fuzz/artifacts/<target>/.
#   fuzz/run.sh 20                   every target for 20 s
#   fuzz/run.sh 3600 http_front      one target (or several) for an hour
# More libFuzzer flags through QUORVAN_FUZZ_FLAGS, e.g. QUORVAN_FUZZ_FLAGS="-fork=2" for both cores.
set -euo pipefail

all_targets=(start_params content_type_gate http_front)
seconds="${1:-30}"
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
  case " ${all_targets[*]} " in
    *" $target "*) ;;
    *) echo "run.sh: unknown target '$target' (known: ${all_targets[*]})" >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVAN_FUZZ=ON \
  -DQUORVAN_FUZZ_ONLY=ON
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  dictionary=()
  [ -f "$root/fuzz/$target.dict" ] && dictionary=(-dict="$root/fuzz/$target.dict")
  echo "== ${target}_fuzz for ${seconds}s"
  # shellcheck disable=SC2086 # the extra flags are meant to split into words
  "$build/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target/" "${dictionary[@]}" ${QUORVAN_FUZZ_FLAGS:-} \
    "$build/corpus/$target" "$root/fuzz/corpus/$target"
done
