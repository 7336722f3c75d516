"""Hostile clients: request bodies over the limit, sent whole or never finished, or announced at the limit and hardly
sent, over HTTP/1.1 and h2c. The service must answer 400 to the ones it refuses, hold none of what it does not need,
and keep body memory for the bytes that came."""

import http.client
import select
import struct
import threading
import time

import pytest

from clients import (HOST, MIB, PORT, TAG, greeted_h2_client, legitimate_start_within, mib, open_many,
                     push_http1_bodies, row)
from harness.http1 import Reader, connect
from harness.h2frames import (ACK, DATA, END_HEADERS, GOAWAY, HEADERS, PING, PREFACE, RST_STREAM, SETTINGS,
                              SETTINGS_ENABLE_PUSH, SETTINGS_INITIAL_WINDOW_SIZE, WINDOW_UPDATE, FrameParser, frame,
                              request_block, settings_frame)


def body_reply_ok(ctx, status, body, who):
    if status != 400 or not body.startswith(b"Request body read error: "):
        ctx.problem("%s: answered %d %r, not 400 'Request body read error: ...'" % (who, status, body[:120]))
    else:
        ctx.note("answered 400 %r" % body[:90].decode(errors="replace"))


def oversized_body_http_client(ctx):
    connection = http.client.HTTPConnection(HOST, PORT, timeout=10)
    try:
        connection.request("POST", "/start", body=b"x" * (2 * MIB), headers={"Content-Type": "application/json"})
        ctx.track(connection.sock)
        answer = connection.getresponse()
        body_reply_ok(ctx, answer.status, answer.read(), "http.client")
    except (OSError, http.client.HTTPException) as error:
        ctx.problem("http.client got %s (%s) instead of the answer" % (type(error).__name__, error))
    finally:
        connection.close()


def oversized_body_raw(ctx):
    sock = ctx.track(connect(10))
    head = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 2097152\r\n\r\n")
    try:
        # Head and body in separate writes, as most clients send them; the body a moment later, so that it surely
        # arrives after the service has judged the head (http.client above races with that).
        sock.sendall(head)
        time.sleep(0.2)
        sock.sendall(b"x" * (2 * MIB))
    except OSError as error:
        ctx.problem("sending the whole body failed: %s (%s)" % (type(error).__name__, error))
    try:
        status, _, body = Reader(sock).response(time.monotonic() + 10)
        body_reply_ok(ctx, status, body, "raw client")
    except (OSError, ValueError) as error:
        ctx.problem("no answer read after the body: %s (%s)" % (type(error).__name__, error))


def unfinished_bodies_http1(ctx):
    sockets, pending = open_many(ctx, 1000, 10)
    if pending:
        ctx.note("%d connects not accepted within 10 s" % len(pending))
    head = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1048576\r\n\r\n")
    sent, ended, finished = push_http1_bodies(ctx, sockets, head, MIB - 1024)
    ctx.note("%d connections, %s of bodies taken, %d bodies all but their last KiB, %d connections ended by the "
             "service" % (len(sockets), mib(sent // 1024), finished, ended))
    ctx.hold(2)


class H2BodyPusher:
    """An h2c connection that opens streams of POST /start and sends their bodies as far as flow control lets it,
    never ending them."""

    chunk = memoryview(b"a" * 16384)

    def __init__(self, ctx, streams, body_size):
        self.sock = ctx.track(connect(5))
        self.sock.setblocking(False)
        self.parser = FrameParser()
        self.out = bytearray(PREFACE + settings_frame([(SETTINGS_ENABLE_PUSH, 0)]))
        self.connection_window = 65535
        self.initial_window = 65535
        self.windows = {}
        self.left = {}
        for index in range(streams):
            stream = 1 + 2 * index
            self.out += frame(HEADERS, END_HEADERS, stream, request_block(
                "POST", "/start", [("content-type", "application/json"), ("content-length", str(MIB))]))
            self.windows[stream] = self.initial_window
            self.left[stream] = body_size
        self.open = set(self.left)
        self.ended = False
        self.goaway = None
        self.resets = {}
        self.answered = 0
        self.sent = 0

    def readable(self):
        try:
            data = self.sock.recv(1 << 18)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.ended = True
            return
        for kind, flags, stream, payload in self.parser.feed(data):
            if kind == SETTINGS and not flags & ACK:
                for offset in range(0, len(payload) - 5, 6):
                    key, value = struct.unpack(">HI", payload[offset:offset + 6])
                    if key == SETTINGS_INITIAL_WINDOW_SIZE:
                        for open_stream in self.windows:
                            self.windows[open_stream] += value - self.initial_window
                        self.initial_window = value
                self.out += frame(SETTINGS, ACK, 0)
            elif kind == WINDOW_UPDATE:
                increment = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
                if stream == 0:
                    self.connection_window += increment
                elif stream in self.windows:
                    self.windows[stream] += increment
            elif kind == RST_STREAM:
                code = struct.unpack(">I", payload[:4])[0]
                self.resets[code] = self.resets.get(code, 0) + 1
                self.open.discard(stream)
            elif kind == HEADERS:
                self.answered += 1
                self.open.discard(stream)
            elif kind == GOAWAY:
                self.goaway = struct.unpack(">II", payload[:8])[1]
                self.open.clear()
            elif kind == PING and not flags & ACK:
                self.out += frame(PING, ACK, 0, payload)

    def fill(self):
        for stream in list(self.open):
            while len(self.out) < (1 << 19):
                size = min(len(self.chunk), self.connection_window, self.windows[stream], self.left[stream])
                if size <= 0:
                    break
                self.out += struct.pack(">I", size)[1:] + bytes((DATA, 0)) + struct.pack(">I", stream)
                self.out += self.chunk[:size]
                self.connection_window -= size
                self.windows[stream] -= size
                self.left[stream] -= size
            if self.left[stream] == 0:
                self.open.discard(stream)

    def writable(self):
        try:
            count = self.sock.send(self.out)
        except BlockingIOError:
            return 0
        except OSError:
            self.ended = True
            return 0
        del self.out[:count]
        self.sent += count
        return count

    def done(self):
        return self.ended or (not self.open and not self.out)


def unfinished_bodies_h2(ctx):
    pushers = [H2BodyPusher(ctx, 100, MIB - 1024) for _ in range(10)]
    by_fd = {pusher.sock.fileno(): pusher for pusher in pushers}
    poller = select.poll()
    for fd in by_fd:
        poller.register(fd, select.POLLIN | select.POLLOUT)
    began = last_progress = time.monotonic()
    while time.monotonic() - began < 25 and time.monotonic() - last_progress < 3:
        if ctx.memory_over() or all(pusher.done() for pusher in pushers):
            break
        for fd, pusher in by_fd.items():
            if not pusher.ended:
                pusher.fill()
                poller.modify(fd, select.POLLIN | (select.POLLOUT if pusher.out else 0))
        for fd, events in poller.poll(100):
            pusher = by_fd[fd]
            if pusher.ended:
                poller.unregister(fd)
                continue
            if events & (select.POLLIN | select.POLLERR | select.POLLHUP):
                pusher.readable()
            if events & select.POLLOUT and pusher.writable():
                last_progress = time.monotonic()
    resets = {}
    for pusher in pushers:
        for code, count in pusher.resets.items():
            resets[code] = resets.get(code, 0) + count
    ctx.note("%s sent on 10 connections x 100 streams; %d answered early, resets by code %s, %d GOAWAY, %d ended"
             % (mib(sum(p.sent for p in pushers) // 1024), sum(p.answered for p in pushers), resets or "none",
                sum(1 for p in pushers if p.goaway is not None), sum(1 for p in pushers if p.ended)))
    ctx.hold(2)


def chunked_ping_body(ctx):
    sock = ctx.track(connect(15))
    chunk = b"10000\r\n" + b"a" * 0x10000 + b"\r\n"
    request = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk * 64 + b"0\r\n\r\n"
    send_error = []

    def send():
        try:
            sock.sendall(request)
        except OSError as error:
            send_error.append(error)

    sender = threading.Thread(target=send, daemon=True)
    began = time.monotonic()
    sender.start()
    try:
        status = Reader(sock).response(began + 15)[0]
        ctx.note("4 MiB chunked body: answered %d after %.2f s%s" % (
            status, time.monotonic() - began, " (sending stopped: %s)" % send_error[0] if send_error else ""))
        if status != 200 and not 400 <= status < 500:
            ctx.problem("answered %d" % status)
    except (OSError, ValueError) as error:
        ctx.problem("no answer to GET /ping with a 4 MiB chunked body within 15 s (%s)" % error)
    sender.join(5)


def http1_announced_body(ctx, size):
    """A start whose head announces size bytes of body; returns how to send one more byte of it."""
    sock = ctx.track(connect(5))
    sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n" % size)
    return lambda: sock.sendall(b"a")


def h2_announced_body(ctx, size):
    """The same on a stream of an h2c connection of its own."""
    client = greeted_h2_client(ctx)
    if client is None:
        return None
    client.send(frame(HEADERS, END_HEADERS, 1, request_block(
        "POST", "/start", [("content-type", "application/json"), ("content-length", str(size))])))
    return lambda: client.send(frame(DATA, 0, 1, b"a"))


def budget_holders(announce):
    """16 connections announce start bodies of 1 MiB, the most a request may have, together the body budget, and
    send a byte each; meanwhile a start of the test child must be launched at once: memory is held for the bytes
    that came, not for the ones announced."""

    def attack(ctx):
        holders = [announce(ctx, MIB) for _ in range(16)]
        if None in holders:
            return
        for send_byte in holders:
            send_byte()
        # Under Wine a launch alone takes a tenth of a second or more.
        limit = 10 if ctx.windows else 5
        took = legitimate_start_within(ctx, limit, "%s-beside-budget-holders" % TAG)
        if took is None:
            ctx.problem("no start of the test child was launched within %d s while 16 bodies of 1 MiB were "
                        "announced and a byte of each sent" % limit)
        else:
            ctx.note("16 bodies of 1 MiB announced, a byte of each sent; a start launched the test child in %.2f s"
                     % took)
        ctx.hold(1)

    return attack


ROWS = [
    row("3a", "http.client sends a 2 MiB start body whole, then reads the 400", oversized_body_http_client),
    row("3b", "a raw client sends a 2 MiB start body whole after a pause, then reads the 400", oversized_body_raw),
    row("4", "1000 HTTP/1.1 start bodies of 1 MiB left unfinished", unfinished_bodies_http1),
    row("5", "10 h2c connections x 100 start streams of 1 MiB left unfinished", unfinished_bodies_h2),
    row("8", "GET /ping with a 4 MiB chunked body", chunked_ping_body),
    row("26a", "16 HTTP/1.1 start bodies announced at 1 MiB, a byte of each sent; a start meanwhile",
        budget_holders(http1_announced_body)),
    row("26b", "16 h2c start streams announced at 1 MiB, a byte of each sent; a start meanwhile",
        budget_holders(h2_announced_body)),
]


@pytest.mark.parametrize("attack", ROWS)
def test_row(attack, hostile_row):
    hostile_row(attack)
