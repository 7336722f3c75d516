#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and tests the Linux build plain and under the
# sanitizers, and cross-builds the Windows service and runs it under Wine.
#
# Where the Windows tools cannot be installed (no i386 or Wine packages in the machine's archives, say), or with
# QUORVAN_SKIP_WINDOWS=1, the Linux part still runs and the end says what was skipped; the exit status is then
# that of the Linux part. QUORVAN_REQUIRE_ALL=1 (CI sets it) makes any skipped part a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

skipped=()
require_all=${QUORVAN_REQUIRE_ALL:-}

windows=yes
if [ -n "${QUORVAN_SKIP_WINDOWS:-}" ]; then
  windows="no QUORVAN_SKIP_WINDOWS is set"
elif ! scripts/setup.sh windows; then
  windows="no scripts/setup.sh windows failed (the cross compilers, Wine or nghttp2's source could not be installed)"
fi
if [ "$windows" != yes ]; then
  if [ -n "$require_all" ]; then
    echo "test.sh: the Windows part cannot run: ${windows#no }; QUORVAN_REQUIRE_ALL is set" >&2
    exit 1
  fi
  scripts/setup.sh
  skipped+=("the Windows build, its run under Wine and the MSI run: ${windows#no }")
fi

# The tests run side by side, as many as there are processors (QUORVAN_TEST_JOBS to choose): ctest keeps apart
# those that cannot overlap and gives the heavy ones two processors each (tests/CMakeLists.txt).
test_jobs=${QUORVAN_TEST_JOBS:-$(nproc)}

run_preset() {
  local preset=$1
  echo "==> $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$test_jobs"
}

run_preset linux
run_preset linux-asan
run_preset linux-tsan

echo "==> fuzz (short bounded run of each target)"
fuzz/run.sh 20

if [ "$windows" = yes ]; then
  echo "==> windows"
  cmake --preset windows >/dev/null
  cmake --build --preset windows
  cmake --build --preset windows --target msi msi-upgrade-test
  test -f build/windows/quorvan-helper.exe

  # Debian's interpreter when there is one: a version manager's shim would add a third of a second to every poll.
  python=python3
  if [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi
  echo "==> windows under wine: the service under Wine's control manager, then the release and its MSI installed, upgraded, removed"
  "$python" -m pytest tests/windows/wine -q
fi

if [ "${#skipped[@]}" -gt 0 ]; then
  echo "==> passed, with parts SKIPPED:"
  for part in "${skipped[@]}"; do echo "  skipped: $part"; done
else
  echo "==> passed: every part ran"
fi
