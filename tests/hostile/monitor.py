"""The monitor of a hostile row: a process of its own, so that the attack's threads cannot slow its pings.

    monitor.py PID [--no-ping]

It prints "ready", then pings the service on fresh connections (each must be answered within the limit) and
samples its resident memory every 20 ms, until it reads "stop" on its standard input ("ping on" / "ping off" pause
the pings); then it prints one JSON line: peak_kb, gone, pings, failed (the reasons), worst (seconds).
"""

import json
import sys
import threading

from clients import PING_TIMEOUT, ping_once
from harness.procfs import alive, rss_kb


def monitor_main(pid, pinging):
    state = {"peak_kb": 0, "gone": False, "pings": 0, "failed": [], "worst": 0.0}
    lock = threading.Lock()
    stop = threading.Event()
    ping_on = threading.Event()
    if pinging:
        ping_on.set()

    def sample():
        while not stop.is_set():
            kb = rss_kb(pid)
            with lock:
                if kb is None and not alive(pid):
                    state["gone"] = True
                elif kb is not None:
                    state["peak_kb"] = max(state["peak_kb"], kb)
            stop.wait(0.02)

    def ping():
        while not stop.is_set():
            if not ping_on.wait(0.05):
                continue
            took, reason = ping_once()
            with lock:
                state["pings"] += 1
                if took is None:
                    state["failed"].append(reason)
                else:
                    state["worst"] = max(state["worst"], took)
            stop.wait(0.2)

    threads = [threading.Thread(target=sample, daemon=True), threading.Thread(target=ping, daemon=True)]
    for thread in threads:
        thread.start()
    print("ready", flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "ping on":
            ping_on.set()
        elif command == "ping off":
            ping_on.clear()
        elif command == "stop":
            break
    stop.set()
    for thread in threads:
        thread.join(PING_TIMEOUT + 1)
    with lock:
        print(json.dumps(state), flush=True)


if __name__ == "__main__":
    monitor_main(int(sys.argv[1]), "--no-ping" not in sys.argv[2:])
