"""Probes of a TCP port on the loopback address: does something accept there, wait until it does, or is free.

    accepts(port)               True if a connection to 127.0.0.1:port is accepted now
    wait_accepts(port, seconds) True once it accepts within seconds (or stop() holds, e.g. the server exited)
    wait_free(port, seconds)    True once nothing accepts there within seconds
    bindable(port)              True if a listener may bind 127.0.0.1:port now as the service does (SO_REUSEADDR:
                                connections an ending listener still holds do not keep it)

Run as a program, `python3 -m harness.ports --free PORT...` exits 1 naming the first port that is taken.
"""

import socket
import sys
import time

from harness import HOST, PORT


def succeeds(attempt):
    """Whether attempt(sock) on a fresh TCP socket raises no OSError; the socket is closed either way."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        attempt(sock)
        return True
    except OSError:
        return False
    finally:
        sock.close()


def accepts(port=PORT, timeout=1.0):
    # From 127.0.0.2: 47890 lies in the ephemeral range, and a connection from 127.0.0.1 that got 47890 as its own
    # port would meet itself while nothing listens.
    def connect(sock):
        sock.settimeout(timeout)
        sock.bind(("127.0.0.2", 0))
        sock.connect((HOST, port))
    return succeeds(connect)


def bindable(port=PORT):
    def bind(sock):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((HOST, port))
    return succeeds(bind)


def wait_accepts(port=PORT, seconds=5.0, stop=lambda: False, step=0.05):
    deadline = time.monotonic() + seconds
    while True:
        if accepts(port):
            return True
        if stop() or time.monotonic() >= deadline:
            return False
        time.sleep(step)


def wait_free(port=PORT, seconds=5.0, step=0.05):
    deadline = time.monotonic() + seconds
    while accepts(port):
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
    return True


def main(arguments):
    if len(arguments) < 2 or arguments[0] != "--free":
        print("usage: python3 -m harness.ports --free PORT...", file=sys.stderr)
        return 2
    for port in arguments[1:]:
        if accepts(int(port)):
            print("%s:%s is in use" % (HOST, port), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
