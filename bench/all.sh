#!/usr/bin/env bash
# Every performance goal of the service in one run, one table: bench/README.md.
#
#   bench/all.sh [--rounds N] [--http-rounds N] [--no-build]
#
# Builds the linux preset (quorvan-helper, quorvan-helper-for-tests, quorvan-test-child, quorvan-bench-baselines,
# quorvan-bench-floor, and quorvan-helper-uring when the build has QUORVAN_ASIO_IO_URING=ON), then measures the
# shipped service: GET /ping against nginx, h2o and the epoll floor (bench/http.sh), the start handler, the
# verification of a refused file, the capture of a child's standard error, idle memory and wake-ups, and exec to
# READY=1 (bench/service_bench.py), each against its baseline in the same run.
#
#   --rounds N        rounds of the capture (N), verification (3N), start (15N) and exec to READY=1 (6N);
#                     default 3
#   --http-rounds N   rounds of bench/http.sh (default 5; about 30 s each)
#   --no-build        use what is in build/linux
#
# Run as root, it re-runs itself in a private network namespace (unshare --net, loopback up), so that it can run
# beside a service holding 127.0.0.1:47890. Otherwise 47890 to 47894 must be free.
# Exit status: 0 when every measurement worked, whether or not the goals were met; 1 when one failed.
set -euo pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$script_dir/.." && pwd)

rounds=3
http_rounds=5
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=${2:?--rounds needs a value}; shift 2 ;;
    --http-rounds) http_rounds=${2:?--http-rounds needs a value}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,19p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "all.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done
for value in "$rounds" "$http_rounds"; do
  [[ "$value" =~ ^[0-9]+$ ]] && [ "$value" -ge 1 ] && [ "$value" -le 50 ] \
    || { echo "all.sh: rounds must be whole numbers from 1 to 50" >&2; exit 2; }
done

die() { echo "all.sh: FAILED: $*" >&2; exit 1; }

if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; else python=python3; fi
build_dir=$repo_root/build/linux
export PYTHONPATH=$repo_root/tests${PYTHONPATH:+:$PYTHONPATH}

# A private network namespace when we can make one and are not in one already (tests/harness/netns.py).
if [ -z "${QUORVAN_IN_PRIVATE_NETWORK:-}" ]; then
  exec "$python" -m harness.netns bash "${BASH_SOURCE[0]}" --rounds "$rounds" --http-rounds "$http_rounds" \
    $([ "$build" = 1 ] || echo --no-build)
fi

"$python" -m harness.ports --free 47890 47891 47892 47893 47894 \
  || die "run as root (a private network namespace) or stop what holds the port"

if [ "$build" = 1 ]; then
  echo "== building (preset linux, $(sed -n 's/.*"CMAKE_BUILD_TYPE": *"\([A-Za-z]*\)".*/\1/p' "$repo_root/CMakePresets.json" | head -n 1))"
  targets=(quorvan-helper quorvan-helper-for-tests quorvan-test-child quorvan-bench-baselines quorvan-bench-floor)
  (cd "$repo_root" && nice -n 10 cmake --preset linux >/dev/null) || die "cmake configure failed"
  # bench/http.sh measures the io_uring build too when the build has it.
  grep -qx 'QUORVAN_ASIO_IO_URING:BOOL=ON' "$build_dir/CMakeCache.txt" && targets+=(quorvan-helper-uring)
  (cd "$repo_root" && nice -n 10 cmake --build --preset linux --target "${targets[@]}") || die "build failed"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvan-bench-all.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== GET /ping: bench/http.sh, $http_rounds rounds"
QUORVAN_BENCH_SERVER=$build_dir/quorvan-helper "$script_dir/http.sh" --rounds "$http_rounds" \
  --summary "$work/http.tsv" || die "bench/http.sh failed"

echo
"$python" "$script_dir/service_bench.py" --build "$build_dir" --http-summary "$work/http.tsv" \
  --capture-rounds "$rounds" --verify-rounds $((3 * rounds)) --start-rounds $((15 * rounds)) \
  --idle-rounds 2 --ready-rounds $((6 * rounds)) || die "bench/service_bench.py failed"
