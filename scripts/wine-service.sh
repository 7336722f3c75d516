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
  trap - EXIT INT TERM
  echo "stopping $service"
  timeout 30 wine "$probe_exe" control "$service" 1 </dev/null >/dev/null 2>&1 || true
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  wineserver -k >/dev/null 2>&1 || true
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
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 1 http://127.0.0.1:47890/ping && break
  sleep 0.2
done
curl -s -o /dev/null --max-time 2 http://127.0.0.1:47890/ping || { echo "the service did not start" >&2; exit 1; }
echo "$service is running under Wine: http://127.0.0.1:47890 (HTTP/1.1 and h2c); Ctrl-C stops it"
wait "$holder"
