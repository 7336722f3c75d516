#!/usr/bin/env bash
# Builds the service and serves the control API on 127.0.0.1:47890 in the foreground (Ctrl-C ends it).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target quorvan-hub-host
echo "serving on http://127.0.0.1:47890 (HTTP/1.1 and h2c); try: curl http://127.0.0.1:47890/ping"
exec build/linux/quorvan-hub-host
