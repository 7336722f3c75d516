#!/usr/bin/env python3
"""A stand-in for systemd for development: runs a Type=notify service in the foreground.

It gives the service a NOTIFY_SOCKET, waits for READY=1, says where the service listens, turns Ctrl-C into
SIGTERM (the service's stop control) and exits with the service's exit status.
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
        while service.poll() is None:
            try:
                message = notify.recv(4096).decode(errors="replace")
            except (socket.timeout, InterruptedError):
                continue
            if not ready and "READY=1" in message.split("\n"):
                ready = True
                print("QuorvanHelperService is running: http://127.0.0.1:47890 (HTTP/1.1 and h2c); "
                      "Ctrl-C stops it", flush=True)
        status = service.wait()
        if status < 0:
            print(f"the service ended by signal {-status}", file=sys.stderr)
            return 128 - status
        return status


if __name__ == "__main__":
    sys.exit(main())
