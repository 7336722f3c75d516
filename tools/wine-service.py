#!/usr/bin/env python3
"""Runs the Windows build as QuorvanHelperService under Wine's service control manager, in the foreground, until
Ctrl-C; then stops the service and ends the prefix's processes. scripts/run.sh --windows runs it.

    tools/wine-service.py

The prefix is build/wine-run-prefix (made on first use, about 15 s), what Wine's programs write goes to
build/wine-run/wine.log, and the service is reachable from Linux on 127.0.0.1:47890. A start that ends in
SERVICE_STOPPED is reported with its exit code (10048: another program holds the port), exit status 1.

It shares the Wine runs' library (tests/windows/wine/winelib.py): the same prefix, server and control manager
calls as the tests' fixtures.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "windows", "wine"))
import winelib  # noqa: E402 (the library lives under tests/)
from winelib import BUILD, PORT, RUNNING, SERVICE, STOPPED, WINDOWS, windows_path  # noqa: E402

HELPER_EXE = os.path.join(WINDOWS, "quorvan-helper.exe")


def main():
    for path in (HELPER_EXE, winelib.PROBE_EXE):
        if not os.path.isfile(path):
            print("%s is missing: cmake --preset windows && cmake --build --preset windows" % path, file=sys.stderr)
            return 1
    if winelib.port_accepts():
        print("127.0.0.1:%d is already taken; stop whatever holds it" % PORT, file=sys.stderr)
        return 1
    logs = os.path.join(BUILD, "wine-run")
    os.makedirs(logs, exist_ok=True)
    processes = winelib.Processes()
    prefix = winelib.Prefix(os.path.join(BUILD, "wine-run-prefix"), logs, processes)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        if not os.path.exists(prefix.ready_marker):
            print("making a Wine prefix in %s (once, about 15 s)" % prefix.path, flush=True)
        if not prefix.make():
            print("wineboot -i failed (see %s)" % prefix.wine_log, file=sys.stderr)
            return 1
        # Wine ends its services when the prefix's last ordinary process exits, so one waits for as long as we run.
        problem = prefix.serve(hold_ms=86400000)
        if problem:
            print(problem, file=sys.stderr)
            return 1
        prefix.sc("delete", SERVICE)
        status, output = prefix.sc("create", SERVICE, "binPath=", '"%s"' % windows_path(HELPER_EXE))
        if status != 0:
            print("sc create failed: %s" % output.strip(), file=sys.stderr)
            return 1
        prefix.sc("start", SERVICE)
        # The service reports SERVICE_RUNNING once it listens, or SERVICE_STOPPED with the error when it cannot.
        query = {}
        winelib.wait_for(20, lambda: query.update(prefix.query()) or query.get("state") in (RUNNING, STOPPED))
        if query.get("state") != RUNNING:
            exit_code = query.get("win32_exit", "unknown")
            hint = " (WSAEADDRINUSE: another program holds 127.0.0.1:%d)" % PORT if exit_code == "10048" else ""
            print("%s did not start: state %s, exit code %s%s" % (SERVICE, query.get("state", "unknown"), exit_code,
                                                                  hint), file=sys.stderr)
            return 1
        print("%s is running under Wine: http://127.0.0.1:%d (HTTP/1.1 and h2c); Ctrl-C stops it" % (SERVICE, PORT),
              flush=True)
        prefix.holder.wait()
        return 0
    except KeyboardInterrupt:
        return 0
    finally:
        # The way out is not interrupted.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if prefix.server_used:
            print("stopping %s" % SERVICE, flush=True)
            prefix.control(1)
            prefix.end_server()
        processes.end_all()


if __name__ == "__main__":
    sys.exit(main())
