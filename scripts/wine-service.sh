#!/usr/bin/env bash
# Runs the Windows build as QuorvanHelperService under Wine's service control manager, in the foreground,
# until Ctrl-C; then stops the service and ends the prefix's processes. The prefix is build/wine-run-prefix.
# The service is reachable from Linux on 127.0.0.1:47890.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
service=QuorvanHelperService
helper_exe="$root/build/windows/quorvan-helper.exe"
probe_exe="$root/build/windows/quorvan-service-probe.exe"
export WINEPREFIX="$root/build/wine-run-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winex11.drv=d"
unset DISPLAY WAYLAND_DISPLAY

for file in "$helper_exe" "$probe_exe"; do
  [ -f "$file" ] || { echo "$file is missing: cmake --preset windows && cmake --build --preset windows" >&2; exit 1; }
done
if curl -s -o /dev/null --max-time 2 http://127.0.0.1:47890/ping; then
  echo "127.0.0.1:47890 is already taken; stop whatever holds it" >&2
  exit 1
fi

holder=""
cleanup() {
  local status=$?
  # Ending the prefix's processes can signal this script's process group; the way out is not interrupted.
  trap - EXIT
  trap '' INT TERM
  echo "stopping $service"
  timeout 30 wine "$probe_exe" control "$service" 1 </dev/null >/dev/null 2>&1 || true
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  # The server ends a moment later; a run started meanwhile would fail to start one of its own.
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  exit "$status"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

if [ ! -f "$WINEPREFIX/.quorvan-prefix-ready" ]; then
  echo "making a Wine prefix in $WINEPREFIX (once, about 15 s)"
  rm -rf "$WINEPREFIX"
  timeout 600 wineboot -i </dev/null >/dev/null 2>&1
  timeout 120 wineserver -w || true
  touch "$WINEPREFIX/.quorvan-prefix-ready"
fi

# Wine ends its services when the prefix's last ordinary process exits, so one waits for as long as we run.
wineserver -p60
wine "$probe_exe" hold 86400000 </dev/null >/dev/null 2>&1 &
holder=$!

timeout 60 wine sc delete "$service" </dev/null >/dev/null 2>&1 || true
timeout 60 wine sc create "$service" binPath= "\"Z:${helper_exe//\//\\}\"" </dev/null >/dev/null
timeout 60 wine sc start "$service" </dev/null >/dev/null
# The service reports SERVICE_RUNNING once it listens, or SERVICE_STOPPED with the error when it cannot.
state=""
for _ in $(seq 100); do
  query=$(timeout 30 wine "$probe_exe" query "$service" </dev/null 2>/dev/null || true)
  state=$(sed -n 's/.* state=\([0-9]*\).*/\1/p' <<<"$query")
  if [ "$state" = 4 ] || [ "$state" = 1 ]; then break; fi
  sleep 0.2
done
if [ "$state" != 4 ]; then
  exit_code=$(sed -n 's/.* win32_exit=\([0-9]*\).*/\1/p' <<<"$query")
  hint=""
  if [ "$exit_code" = 10048 ]; then hint=" (WSAEADDRINUSE: another program holds 127.0.0.1:47890)"; fi
  echo "$service did not start: state ${state:-unknown}, exit code ${exit_code:-unknown}$hint" >&2
  exit 1
fi
echo "$service is running under Wine: http://127.0.0.1:47890 (HTTP/1.1 and h2c); Ctrl-C stops it"
wait "$holder"
