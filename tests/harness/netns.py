"""Running a test in a private network namespace with only a loopback interface, so that it can bind the product's
fixed port 127.0.0.1:47890 while a service on the host holds it.

    enter_private_network(command=None)   re-executes command (default: this process's own command line) inside
                                          a new network namespace with lo up, and does not return; returns at
                                          once (nothing done) when not root, when `unshare --net` or `ip` does not
                                          work, or when already inside one
    in_private_network()                  True inside the namespace this module made

QUORVAN_IN_PRIVATE_NETWORK=1 marks the namespace, so that the command does not enter it a second time. Elsewhere
the command runs as it is, and ctest's lock on the port keeps such tests apart.

Run as a program, `python3 -m harness.netns COMMAND...` runs COMMAND that way (ctest runs linux_service_tests so).
"""

import os
import shutil
import subprocess
import sys

SWITCH = "QUORVAN_IN_PRIVATE_NETWORK"


def in_private_network():
    return os.environ.get(SWITCH) == "1"


def can_enter():
    if in_private_network() or os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    try:
        return subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def enter_private_network(command=None):
    if not can_enter():
        return
    command = list(command) if command is not None else [sys.executable] + sys.orig_argv[1:]
    os.environ[SWITCH] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"'] + command)


def main(arguments):
    if not arguments:
        print("usage: python3 -m harness.netns COMMAND [ARGUMENTS...]", file=sys.stderr)
        return 2
    enter_private_network(arguments)
    os.execvp(arguments[0], arguments)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
