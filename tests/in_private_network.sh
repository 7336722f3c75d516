#!/usr/bin/env bash
# Runs a test of the service itself, which must bind the product's fixed port 127.0.0.1:47890, in a private network
# namespace with only a loopback interface when it can (as root), so the test runs beside a service that holds the
# port on the host. Elsewhere the test runs as it is, and ctest's lock on the port keeps such tests apart.
set -euo pipefail
if [ -z "${QUORVAN_TEST_IN_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null &&
   unshare --net true 2>/dev/null; then
  export QUORVAN_TEST_IN_NETNS=1
  exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
exec "$@"
