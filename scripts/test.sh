#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and tests the Linux build plain and under the
# sanitizers, and cross-builds the Windows service.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh windows

run_preset() {
  local preset=$1
  echo "==> $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
}

run_preset linux
run_preset linux-asan
run_preset linux-tsan

echo "==> fuzz (short bounded run of each target)"
fuzz/run.sh 20

echo "==> windows"
cmake --preset windows >/dev/null
cmake --build --preset windows
test -f build/windows/quorvan-helper.exe

echo "==> windows under wine"
scripts/wine-e2e.sh

echo "==> the windows release under wine: MSI install, upgrade, uninstall"
cmake --build --preset windows --target msi msi-upgrade-test
scripts/wine-msi.sh
