#!/usr/bin/env bash
# Builds the service and runs it in the foreground on 127.0.0.1:47890 until Ctrl-C.
#   scripts/run.sh            the Linux build, under a stand-in for systemd (tools/service-manager.py)
#   scripts/run.sh --windows  the Windows build, as a service under Wine's service control manager
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  "")
    scripts/setup.sh
    cmake --preset linux >/dev/null
    cmake --build --preset linux --target quorvan-helper
    # The runtime directory outlives the run, so that a companion left running at Ctrl-C is ended by the next run's
    # first start or stop, as under systemd.
    exec tools/service-manager.py --runtime-directory build/linux-runtime build/linux/quorvan-helper
    ;;
  --windows)
    scripts/setup.sh windows
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target quorvan-helper quorvan-service-probe
    exec tools/wine-service.py
    ;;
  *)
    echo "usage: scripts/run.sh [--windows]" >&2
    exit 2
    ;;
esac
