#!/usr/bin/env python3
"""A stand-in for systemd for development: runs a Type=notify service in the foreground.

It gives the service a NOTIFY_SOCKET, waits for READY=1, says where the service listens (with the service's own
STATUS= text), turns Ctrl-C into SIGTERM (the service's stop control) and exits with the service's exit status.
A service that ends before READY=1 did not start, and is reported so.
"""
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from harness.service import Service  # noqa: E402 (the library lives under tests/)


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: service-manager.py PROGRAM [ARGS...]", file=sys.stderr)
        return 2
    service = Service(sys.argv[1:], output=None)
    # Ctrl-C reaches the whole foreground group; the service must only see its stop control.
    signal.signal(signal.SIGINT, lambda *_: service.process.send_signal(signal.SIGTERM))
    signal.signal(signal.SIGTERM, lambda *_: service.process.send_signal(signal.SIGTERM))
    ready = False

    def take(message: str | None) -> None:
        nonlocal ready
        if message is None:
            return
        fields = message.split("\n")
        if not ready and "READY=1" in fields:
            ready = True
            said = [field[len("STATUS="):] for field in fields if field.startswith("STATUS=")]
            print("QuorvanHelperService is running" + (f" ({said[0]})" if said else "") +
                  ": http://127.0.0.1:47890 (HTTP/1.1 and h2c); Ctrl-C stops it", flush=True)

    try:
        while service.running():
            take(service.receive(0.2))
        # What the service said just before it ended is still queued.
        while (message := service.receive(0)) is not None:
            take(message)
        status = service.process.wait()
    finally:
        service.close()
    if not ready:
        ending = f"was ended by signal {-status}" if status < 0 else f"exited with status {status}"
        print(f"QuorvanHelperService did not start: it {ending} before reporting READY=1", file=sys.stderr)
    elif status < 0:
        print(f"the service ended by signal {-status}", file=sys.stderr)
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
