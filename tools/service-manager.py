#!/usr/bin/env python3
"""A stand-in for systemd for development: runs a Type=notify service in the foreground.

It gives the service a NOTIFY_SOCKET, waits for READY=1, says where the service listens (with the service's own
STATUS= text), turns Ctrl-C into SIGTERM (the service's stop control) and exits with the service's exit status.
A service that ends before READY=1 did not start, and is reported so.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: service-manager.py PROGRAM [ARGS...]", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="quorvan-notify-") as folder:
        notify_path = os.path.join(folder, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        notify.settimeout(0.2)
        environment = dict(os.environ, NOTIFY_SOCKET=notify_path)
        service = subprocess.Popen(sys.argv[1:], env=environment)
        # Ctrl-C reaches the whole foreground group; the service must only see its stop control.
        signal.signal(signal.SIGINT, lambda *_: service.send_signal(signal.SIGTERM))
        signal.signal(signal.SIGTERM, lambda *_: service.send_signal(signal.SIGTERM))
        ready = False

        def take(message: str) -> None:
            nonlocal ready
            fields = message.split("\n")
            if not ready and "READY=1" in fields:
                ready = True
                said = [field[len("STATUS="):] for field in fields if field.startswith("STATUS=")]
                print("QuorvanHelperService is running" + (f" ({said[0]})" if said else "") +
                      ": http://127.0.0.1:47890 (HTTP/1.1 and h2c); Ctrl-C stops it", flush=True)

        while service.poll() is None:
            try:
                take(notify.recv(4096).decode(errors="replace"))
            except (socket.timeout, InterruptedError):
                continue
        # What the service said just before it ended is still queued.
        notify.setblocking(False)
        while True:
            try:
                take(notify.recv(4096).decode(errors="replace"))
            except (BlockingIOError, InterruptedError):
                break
        status = service.wait()
        if not ready:
            ending = f"was ended by signal {-status}" if status < 0 else f"exited with status {status}"
            print(f"QuorvanHelperService did not start: it {ending} before reporting READY=1", file=sys.stderr)
        elif status < 0:
            print(f"the service ended by signal {-status}", file=sys.stderr)
        return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
