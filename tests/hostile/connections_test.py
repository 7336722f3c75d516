"""Hostile clients: connections by the thousand (slow request heads, more than the cap, idle keep-alive ones, more
than the cap trickling their heads or bodies) and a service out of descriptors. New clients must still be served,
and the service must not spin."""

import resource
import threading
import time

import pytest

from clients import (CONNECTIONS_HELD_TOLERANCE, TAG, http1, open_in_batches, open_many, row, start_body, trickle,
                     wait_for_ping)
from harness import netns
from harness.http1 import Reader, connect
from harness.procfs import cpu_seconds, fd_count, listen_overflows, processes_carrying, somaxconn, wait_until


def slow_heads(ctx):
    sockets, pending = open_many(ctx, 500, 10)
    head = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: one byte a second\r\n\r\n"
    closed = set()
    began = time.monotonic()
    for second in range(6):
        for index, sock in enumerate(sockets):
            if index in closed:
                continue
            try:
                sock.send(head[second:second + 1])
            except BlockingIOError:
                pass
            except OSError:
                closed.add(index)
        pause = began + second + 1 - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    ctx.note("%d connections (%d pending) sent a request head one byte a second for 6 s; %d closed meanwhile"
             % (len(sockets), len(pending), len(closed)))


def connection_cap(ctx):
    count = min(5000, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 200)
    ctx.pings(False)  # at the cap new connections wait, so pings would only time out
    cpu_began = cpu_seconds(ctx.pid)
    overflows_before = listen_overflows()
    sockets, pending = open_many(ctx, count, 10)
    # Held for 4 s: how many the service takes (a descriptor each), and whether its acceptor spins meanwhile.
    time.sleep(1)
    before = cpu_seconds(ctx.pid)
    held = 0
    for _ in range(7):
        held = max(held, (fd_count(ctx.pid) or 0) - ctx.base_fds)
        time.sleep(0.5)
    busy = ((cpu_seconds(ctx.pid) or 0) - (before or 0)) / 3.5
    ctx.note("opened %d (%d connected, %d pending); the service held at most %d descriptors more than at rest; it "
             "used %.0f%% of a processor meanwhile" % (count, len(sockets), len(pending), held, busy * 100))
    if held > CONNECTIONS_HELD_TOLERANCE + 16:
        ctx.problem("the service held %d connections at once: no cap at or below %d"
                    % (held, CONNECTIONS_HELD_TOLERANCE))
    if busy > 0.5:
        ctx.problem("the service used %.0f%% of a processor while idle connections were held (spinning?)"
                    % (busy * 100))
    # A handshake the kernel drops at a full listen queue leaves a connection that this client holds and the
    # service never sees: it cannot be closed for room, and once closed here it comes back as a burst of
    # handshakes that fills the queue again and drops the monitor's SYN (a ping of just over 1 s).
    overflows_after = listen_overflows()
    dropped = None if None in (overflows_before, overflows_after) else overflows_after - overflows_before
    if dropped is not None:
        ctx.note("the kernel dropped %d handshakes at the full listen queue" % dropped)
    # Only in the suite's own network namespace does the count hold no other listener's, and only a kernel that
    # grants a queue for what the service does not hold can keep them all.
    if dropped and netns.in_private_network() and count <= held + (somaxconn() or 0):
        ctx.problem("the listen queue overflowed (%d handshakes dropped): this client holds connections that the "
                    "service never saw" % dropped)
    close_then_expect_ping(ctx, sockets[:2000] + pending, "2000 connections were closed")
    ctx.note("%.1f s of processor time in all" % ((cpu_seconds(ctx.pid) or 0) - (cpu_began or 0)))


def close_then_expect_ping(ctx, sockets, what):
    """Closes the attacking sockets; the service must answer ping again within 10 s."""
    for sock in sockets:
        sock.close()
    took = wait_for_ping(10)
    if took is None:
        ctx.problem("no ping answered within 10 s after %s" % what)
    else:
        ctx.note("ping answered %.1f s after %s" % (took, what))
    ctx.pings(True)
    time.sleep(2)


def descriptor_exhaustion(ctx):
    kept = ctx.track(connect(5))
    reader = Reader(kept)
    kept.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    reader.response(time.monotonic() + 5)
    # Within its next request, and making progress in it all along, so that it is neither an idle nor a slow
    # connection the service may close to make room: a header line every 50 ms is some 2 KiB a second.
    kept.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    opened = threading.Event()

    def keep_progressing():
        while not opened.wait(0.05):
            kept.sendall(b"X-Progress: " + b"p" * 90 + b"\r\n")

    progressing = threading.Thread(target=keep_progressing)
    progressing.start()
    ctx.pings(False)
    try:
        sockets, pending = open_many(ctx, 200, 5)
        time.sleep(1.5)
        ctx.note("64 descriptors allowed; 200 connections opened (%d connected), the service then had %s open"
                 % (len(sockets), fd_count(ctx.pid)))
        before = cpu_seconds(ctx.pid)
        time.sleep(2)
    finally:
        opened.set()
        progressing.join()
    busy = ((cpu_seconds(ctx.pid) or 0) - (before or 0)) / 2
    if busy > 0.5:
        ctx.problem("the service used %.0f%% of a processor while out of descriptors (spinning?)" % (busy * 100))
    # The start on a connection accepted before, while no descriptor is left for another connection.
    ctx.launches_child()
    marker = "%s-reserve" % TAG
    body = start_body(ctx.child, marker)
    kept.sendall(b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    try:
        status, _, answer = reader.response(time.monotonic() + 10)
        if answer != b"":
            ctx.problem("POST /start while out of descriptors was answered %d %r" % (status, answer[:200]))
        elif not wait_until(lambda: processes_carrying(marker.encode()), 5):
            ctx.problem("POST /start while out of descriptors was answered, but no child runs")
        else:
            ctx.note("the start while out of descriptors launched the child")
    except (OSError, ValueError) as error:
        ctx.problem("POST /start while out of descriptors: no answer (%s)" % error)
    close_then_expect_ping(ctx, sockets + pending, "the connections were closed")
    # Not on the kept connection: answered, it idles, and the waiting clients may have had it closed for room.
    http1("POST", "/stop", timeout=10)


def idle_keep_alive(ctx):
    """Over the connection cap, each connection after one answered ping; new clients (the monitor's pings) must
    still be served at once: the longest idle connections make room."""
    sockets, pending = open_many(ctx, 1100, 10)
    request = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for sock in sockets:
        try:
            sock.setblocking(True)
            sock.settimeout(5)
            sock.sendall(request)
        except OSError:
            pass
    answered = 0
    for sock in sockets:
        try:
            if sock.recv(4096).startswith(b"HTTP/1.1 200"):
                answered += 1
        except OSError:
            pass
    ctx.note("%d connections (%d pending), %d pings answered, then idle" % (len(sockets), len(pending), answered))
    ctx.hold(4)
    took = wait_for_ping(1)
    if took is None:
        ctx.problem("a new client was not served within 1 s while over 1000 connections idled")
    else:
        ctx.note("a new client was served in %.2f s" % took)


def trickled_over_cap(what, first, drip, count=1100, under_wine=500):
    """count connections, more than the cap, each send first and then drip a byte every 20 to 40 s for 32 s: the
    monitor's new clients must still be served at once (the service may close the slowest to make room). Under Wine
    fewer (under_wine): each socket costs the process some 64 KiB of Wine's own there, and its single wineserver
    delays every socket event as the count grows."""

    def attack(ctx):
        sockets, pending = open_in_batches(ctx, under_wine if ctx.windows else count, 10)
        ended = trickle(sockets + pending, first, drip, 32)
        ctx.note("%d connections (%d pending) trickled %s a byte every 20-40 s for 32 s; %d ended by the service"
                 % (len(sockets), len(pending), what, ended))

    return attack


ROWS = [
    row("10", "500 request heads sent one byte a second", slow_heads),
    # Not under Wine: the Wine server, not the service's process, holds its sockets, so /proc/PID/fd cannot count
    # them, and it accepts too slowly for the service ever to reach a cap of 4096.
    row("11", "more idle connections than the cap, then some closed", connection_cap, wine=False),
    row("12", "descriptors exhausted (limit 64), a start on an open connection, recovery", descriptor_exhaustion,
        own_only=True, nofile=64),
    row("20", "1100 keep-alive connections idle after one ping; new clients are still served", idle_keep_alive,
        wine=False),
    # Under Wine only 25b: both rows reach the same making of room at the cap, and each holds the Wine server with
    # 1100 sockets for over half a minute.
    row("25a", "1100 connections, over the cap, trickle request heads a byte every 20-40 s", trickled_over_cap(
        "their heads", b"", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), wine=False),
    row("25b", "1100 connections (500 under Wine), over the cap, send start heads and trickle their 200-byte bodies "
        "a byte every 20-40 s", trickled_over_cap("their bodies", b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                     b"application/json\r\nContent-Length: 200\r\n\r\n", b"a" * 200)),
    # A low descriptor limit lowers the cap to a few connections: as many slow bodies must not take it either.
    row("25c", "descriptors limited to 64: 40 connections send start heads and trickle their bodies",
        trickled_over_cap("their bodies", b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                          b"application/json\r\nContent-Length: 200\r\n\r\n", b"a" * 200, count=40),
        own_only=True, nofile=64, wine=False),
]


@pytest.mark.parametrize("attack", ROWS)
def test_row(attack, hostile_row):
    hostile_row(attack)
