"""Hostile clients: request framing that hides a request (a POST /stop behind a Transfer-Encoding other than chunked,
or chunked twice) or never ends (a chunk extension, a trailer, a chunk size of zeros). The service must refuse it,
close the connection, and never take the hidden bytes as a request."""

import select
import time

import pytest

from clients import MIB, TAG, mib, row, start_waiting_child
from harness.http1 import Reader, connect
from harness.procfs import alive


def smuggling_prepare(ctx):
    ctx.marker = "%s-smuggling" % TAG
    ctx.child_pids = start_waiting_child(ctx, ctx.marker)


def smuggling(codings):
    """GET /ping whose Transfer-Encoding leaves the body's end unknown, with a POST /stop as its body: the service must
    refuse it and close, and never take the body as the next request."""

    def attack(ctx):
        for coding in codings:
            smuggle_stop(ctx, coding)

    return attack


def smuggle_stop(ctx, coding):
    hidden = b"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
    sock = ctx.track(connect(5))
    sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: %s\r\n\r\n%s"
                 % (coding.encode(), hidden))
    reader = Reader(sock)
    try:
        status = reader.response(time.monotonic() + 5)[0]
    except (OSError, ValueError) as error:
        ctx.problem("Transfer-Encoding %r: no answer (%s)" % (coding, error))
        return
    ended = reader.ends(3)
    verdict = "%d, %s" % (status, {True: "closed", False: "a second answer followed", None: "left open"}[ended])
    time.sleep(0.2)
    child_runs = all(alive(pid) for pid in ctx.child_pids)
    ctx.note("%r: %s" % (coding, verdict))
    if status not in (400, 501) or ended is not True:
        ctx.problem("Transfer-Encoding %r answered %s, not 501/400 and closed" % (coding, verdict))
    if not child_runs:
        ctx.problem("Transfer-Encoding %r: the hidden POST /stop ended the child" % coding)
        ctx.child_pids = []


def endless_chunk_framing(opening, filler):
    """GET /ping with a chunked body whose framing never ends: opening, then filler for as long as the service takes
    it, at most 64 MiB. The service must refuse it with 400 once a bound is passed and end the connection, holding
    none of it."""

    def attack(ctx):
        sock = ctx.track(connect(5))
        sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + opening)
        sock.setblocking(False)
        piece = memoryview(filler * (256 * 1024 // len(filler)))
        received = b""
        sent = 0
        ended = None
        began = last_progress = time.monotonic()
        while ended is None:
            now = time.monotonic()
            if sent >= 64 * MIB:
                ended = "stopped at 64 MiB"
            elif now - last_progress > 3 or now - began > 15:
                ended = "the service stopped reading"
            elif ctx.memory_over():
                ended = "the service's memory ran away"
            if ended is not None:
                break
            readable, writable, _ = select.select([sock], [sock], [], 0.1)
            try:
                if readable:
                    data = sock.recv(1 << 16)
                    if not data:
                        ended = "the service ended the connection"
                    received += data
                    last_progress = time.monotonic()
                if writable and ended is None:
                    count = sock.send(piece)
                    sent += count
                    if count:
                        last_progress = time.monotonic()
            except BlockingIOError:
                pass
            except OSError as error:
                ended = "the service ended the connection (%s)" % type(error).__name__
        head = received.split(b"\r\n", 1)[0].decode("latin-1")
        ctx.note("%s sent, then %s; answered %r" % (mib(sent // 1024), ended, head))
        if not head.startswith("HTTP/1.1 400 "):
            ctx.problem("answered %r, not 400" % received[:200])
        elif received.count(b"HTTP/1.1 ") != 1:
            ctx.problem("more than one answer: %r" % received[:400])
        if not ended.startswith("the service ended the connection"):
            ctx.problem("the connection was not ended: %s" % ended)

    return attack


ROWS = [
    row("7", "POST /stop hidden behind Transfer-Encoding gzip / chunked, gzip / identity",
        smuggling(("gzip", "chunked, gzip", "identity")), prepare=smuggling_prepare),
    row("15a", "GET /ping with a chunk extension that never ends", endless_chunk_framing(b"5;e=", b"a")),
    row("15b", "GET /ping with a trailer field that never ends", endless_chunk_framing(b"0\r\nX-Trailer: ", b"a")),
    row("15c", "GET /ping with a chunk size of zeros that never ends", endless_chunk_framing(b"", b"0")),
    row("15d", "POST /stop hidden behind Transfer-Encoding chunked applied twice",
        smuggling(("chunked, chunked", "gzip, chunked, chunked", "chunked, gzip\r\nTransfer-Encoding: chunked")),
        prepare=smuggling_prepare),
]


@pytest.mark.parametrize("attack", ROWS)
def test_row(attack, hostile_row):
    hostile_row(attack)
