"""Hostile clients: GET /logs of a full log from clients that never read, pipelined over HTTP/1.1 and on h2c streams
with windows wide open, readers that each hold another version of the log, and a child's line of 100 MiB. What the
service renders for readers that do not read must stay bounded, as must the log itself."""

import select
import socket
import time

import pytest

from clients import HOST, MIB, PORT, TAG, ended, greeted_h2_client, http1, log_lines, mib, open_many, post_start, row
from harness.h2frames import (END_HEADERS, END_STREAM, HEADERS, LARGEST_WINDOW, SETTINGS_ENABLE_PUSH,
                              SETTINGS_INITIAL_WINDOW_SIZE, frame, request_block)
from harness.http1 import connect
from harness.procfs import processes_carrying, wait_until


def fill_log(ctx):
    """Fills the service's log with long lines: the test child writes what its "write:<hex>" argument holds (and
    first echoes that argument in hex, a line four times as long). The last child is stopped before the baseline."""
    per_start = 5 if ctx.windows else 8  # a Windows command line holds at most 32767 characters
    starts = -(-100 // (per_start + 2)) + 1
    for start in range(starts):
        lines = [("L%02d-%d-" % (start, index)).ljust(2500, "x") for index in range(per_start)]
        argument = "write:" + ("\n".join(lines) + "\n").encode().hex()
        status, _, body = post_start(ctx.child, argument, timeout=15)
        if body != b"":
            ctx.problem("the log-filling start was answered %d %r" % (status, body[:200]))
            return
        last = lines[-1].encode()
        if not wait_until(lambda: last in http1("GET", "/logs", timeout=10)[2], 15, 0.1):
            ctx.problem("the child's lines did not reach the log within 15 s")
            return
    http1("POST", "/stop", timeout=10)
    size = len(http1("GET", "/logs", timeout=10)[2])
    ctx.note("log of %d KiB (%d starts, lines of 2500 bytes and their hex echoes)" % (size // 1024, starts))


def pipelined_logs_http1(ctx):
    requests = b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 400
    for _ in range(2):
        sock = ctx.track(connect(5))
        try:
            sock.sendall(requests)
        except OSError as error:
            ctx.note("sending the requests: %s" % error)
    ctx.note("2 connections x 400 pipelined GET /logs, never read")
    ctx.hold(5)


def wide_open_h2_clients(ctx, count):
    """count h2c connections whose windows are as wide as HTTP/2 allows, or None (a problem noted)."""
    clients = []
    for _ in range(count):
        client = greeted_h2_client(ctx, [(SETTINGS_ENABLE_PUSH, 0), (SETTINGS_INITIAL_WINDOW_SIZE, LARGEST_WINDOW)],
                                   LARGEST_WINDOW - 65535)
        if client is None:
            return None
        clients.append(client)
    return clients


def logs_streams_h2(ctx):
    clients = wide_open_h2_clients(ctx, 2)
    if clients is None:
        return
    streams = 0
    for batch in range(4):
        for client in clients:
            block = b"".join(frame(HEADERS, END_HEADERS | END_STREAM, 1 + 2 * (100 * batch + index),
                                   request_block("GET", "/logs")) for index in range(100))
            if client.send(block, 2):
                streams += 100
        ctx.hold(0.5)
    ctx.note("2 connections, %d GET /logs streams with windows of 2^31-1, never read" % streams)
    ctx.hold(3)


def unread_logs_http1(ctx):
    """100 connections each send 4 GET /logs of a full log of long lines and never read."""
    requests = b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 4
    sockets, _ = open_many(ctx, 100, 10)
    for sock in sockets:
        try:
            sock.sendall(requests)
        except OSError as error:
            ctx.note("sending the requests: %s" % error)
    ctx.note("%d connections x 4 GET /logs, never read" % len(sockets))
    ctx.hold(4)


def unread_logs_h2(ctx):
    """40 h2c connections with windows wide open each ask for the full log 8 times and never read."""
    clients = wide_open_h2_clients(ctx, 40)
    if clients is None:
        return
    for client in clients:
        client.send(b"".join(frame(HEADERS, END_HEADERS | END_STREAM, 1 + 2 * index, request_block("GET", "/logs"))
                             for index in range(8)), 2)
    ctx.note("40 connections x 8 GET /logs streams with windows of 2^31-1, never read")
    ctx.hold(4)


def unread_reader(ctx):
    """A connection that asks GET /logs once and never reads. Its small receive buffer leaves the answer to the
    service to hold, whatever the kernel's tuning."""
    sock = ctx.track(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(5)
    sock.connect((HOST, PORT))
    sock.sendall(b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    return sock


def readers_of_changing_log(ctx):
    """Rounds of: the companion started with an argument of 120 KiB, which its first line repeats (so the log
    changes), then one more reader that never reads. Each reader is answered another version of the log; together
    they must stay within the service's memory, however many rounds."""
    ctx.launches_child()
    readers = []
    began = time.monotonic()
    last = None
    broken = False
    # Not stopped at ctx.memory_over(): the own service runs within 256 MiB of address space, and whether it
    # survives the rounds is what the row shows.
    while len(readers) < 400 and time.monotonic() - began < 30:
        marker = "%s-version-%d-" % (TAG, len(readers))
        try:
            status, _, body = post_start(ctx.child, marker.ljust(120 * 1024, "v"), timeout=10)
        except (OSError, ValueError) as error:
            ctx.problem("start %d: %s: %s" % (len(readers), type(error).__name__, error))
            broken = True
            break
        if body != b"":
            ctx.problem("start %d was answered %d %r" % (len(readers), status, body[:200]))
            broken = True
            break
        last = marker
        # The companion's first line reaches the log within a few milliseconds of its launch.
        time.sleep(0.02)
        try:
            readers.append(unread_reader(ctx))
        except OSError as error:
            ctx.problem("reader %d: %s: %s" % (len(readers), type(error).__name__, error))
            broken = True
            break
    ctx.note("%d rounds in %.1f s, %d readers ended by the service" % (len(readers), time.monotonic() - began,
                                                                      len(ended(readers, select.POLLRDHUP))))
    ctx.close_all()
    if broken:
        return
    # Once the readers are gone, a reader is served the latest version.
    try:
        log = log_lines(10)
        if last.encode() not in log:
            ctx.problem("the last round's line is not in the log (%d bytes) once the readers left" % len(log))
        else:
            ctx.note("then a reader was answered %s of log" % mib(len(log) // 1024))
    except (OSError, ValueError) as error:
        ctx.problem("GET /logs after the readers left: %s: %s" % (type(error).__name__, error))
    http1("POST", "/stop", timeout=10)


def long_line(ctx):
    """A child writes one line of 100 MiB without a line feed: the log keeps it in entries of the capture's bound
    (48 KiB, as journald's LineMax), so the service's memory and the answer to GET /logs stay bounded."""
    size = 100 * MIB
    bound = 48 * 1024
    argument = "long-line:%d" % size
    status, _, body = post_start(ctx.child, argument, timeout=15)
    if body != b"":
        ctx.problem("the start was answered %d %r" % (status, body[:200]))
        return
    ended = wait_until(lambda: not processes_carrying(argument.encode()), 60, 0.1)
    log = log_lines(30)
    entries = log[:-1].split(b"\n\n") if log else []
    euro = "\u20ac".encode()
    pieces = [entry for entry in entries if entry and not entry.replace(b"a", b"").replace(b"b", b"").replace(euro, b"")]
    longest = max((len(entry) for entry in entries), default=0)
    ctx.note("the child %s; GET /logs answered %d KiB in %d entries, the longest %d bytes"
             % ("ended" if ended else "still ran after 60 s", len(log) // 1024, len(entries), longest))
    if not ended:
        ctx.problem("the child did not finish writing within 60 s")
    if longest > bound or len(log) > 100 * (bound + 2):
        ctx.problem("the log holds an entry of %d bytes (bound %d), %d bytes in all" % (longest, bound, len(log)))
    if len(pieces) < 90:
        ctx.problem("only %d entries of the long line are in the log" % len(pieces))
    http1("POST", "/stop", timeout=15)


ROWS = [
    row("6a", "2 connections x 400 pipelined GET /logs of a full log, never read", pipelined_logs_http1,
        prepare=fill_log),
    row("6b", "h2c GET /logs streams of a full log with windows wide open, never read", logs_streams_h2,
        prepare=fill_log),
    row("6c", "100 HTTP/1.1 connections x 4 GET /logs of a full log of long lines, never read", unread_logs_http1,
        prepare=fill_log),
    row("6d", "40 h2c connections x 8 GET /logs of a full log of long lines, never read", unread_logs_h2,
        prepare=fill_log),
    row("22", "a child writes a 100 MiB line without a line feed", long_line),
    row("24", "the default build: 400 rounds (at most 30 s) of a companion start of 120 KiB, then a GET /logs never "
        "read", readers_of_changing_log, default_build=True),
]


@pytest.mark.parametrize("attack", ROWS)
def test_row(attack, hostile_row):
    hostile_row(attack)
