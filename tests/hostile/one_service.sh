#!/usr/bin/env bash
# Runs the hostile clients one after another against ONE running service, as a deployed service meets them:
# what an attack leaves behind (memory, connections or budget never given back) shows in the rows after it.
#   tests/hostile/one_service.sh SERVICE_HOST TEST_CHILD
# SERVICE_HOST serves the control API in the foreground (quorvan-hub-host). As root the run moves into a private
# network namespace, since the port is fixed.
set -euo pipefail
if [ -z "${QUORVAN_HOSTILE_IN_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  export QUORVAN_HOSTILE_IN_NETNS=1
  exec unshare --net -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
host=$1 child=$2
"$host" &
pid=$!
trap 'kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/47890) 2>/dev/null && break
  sleep 0.05
done
python3 "$(dirname "$0")/hostile_clients.py" --external-pid "$pid" --child "$child"
