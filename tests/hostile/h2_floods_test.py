"""Hostile clients on HTTP/2: more streams than allowed, rapid reset, CONTINUATION floods and PING and SETTINGS
floods from a client that never reads. The service must refuse what is over its limits, and end the connection of
a flood."""

import select
import struct
import time

import pytest

from clients import MIB, greeted_h2_client, mib, row
from harness.h2frames import (CONTINUATION, END_HEADERS, END_STREAM, HEADERS, PING, REFUSED_STREAM, RST_STREAM,
                              DATA, SETTINGS_MAX_CONCURRENT_STREAMS, frame, hpack_literal,
                              request_block, rst_stream, settings_frame)
from harness.procfs import wait_until


def stream_limit(ctx):
    client = greeted_h2_client(ctx)
    if client is None:
        return
    client.read(0.3)  # its SETTINGS acknowledged, the limit is in force
    total = 110
    streams = [1 + 2 * index for index in range(total)]
    first, over = streams[:100], streams[100:]
    # Not ended yet: every stream stays open until its request is ended below, so 110 are open at once.
    client.send(b"".join(frame(HEADERS, END_HEADERS, stream, request_block("GET", "/ping")) for stream in streams))
    answered, resets = set(), {}

    def collect(seconds, enough):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not enough() and not client.ended():
            for kind, _, stream, payload in client.read(0.2):
                if kind == HEADERS:
                    answered.add(stream)
                elif kind == RST_STREAM:
                    resets[stream] = struct.unpack(">I", payload[:4])[0]

    collect(2, lambda: all(stream in resets for stream in over))
    client.send(b"".join(frame(DATA, END_STREAM, stream, b"") for stream in first if stream not in resets))
    collect(5, lambda: all(stream in answered or stream in resets for stream in first))
    refused = [stream for stream in over if resets.get(stream) == REFUSED_STREAM]
    ctx.note("%d streams: %d answered, %d refused with REFUSED_STREAM, other resets %s%s" % (
        total, len(answered), len(refused), {s: c for s, c in resets.items() if c != REFUSED_STREAM} or "none",
        ", GOAWAY (error code %d)" % client.goaway[1] if client.goaway else ""))
    if not set(first) <= answered:
        ctx.problem("%d of the first 100 streams were not answered" % len(set(first) - answered))
    if len(refused) != len(over):
        ctx.problem("%d of the %d streams over 100 were not refused with REFUSED_STREAM (7)"
                    % (len(over) - len(refused), len(over)))
    if client.goaway is not None or client.closed:
        ctx.problem("the connection was ended (%s)" % ("GOAWAY error code %d" % client.goaway[1]
                                                       if client.goaway else "closed"))
        return
    # The connection still serves a new stream.
    fresh = 1 + 2 * total
    client.send(frame(HEADERS, END_HEADERS | END_STREAM, fresh, request_block("GET", "/ping")))
    if not wait_until(lambda: any(k == HEADERS and s == fresh for k, _, s, _ in client.read(0.2)), 5):
        ctx.problem("a new stream after the refusals was not answered")


def flood_while_reading(make_batch, what):
    """A flood from a client that reads: sends batches for up to 5 s; the service must end the connection."""

    def attack(ctx):
        client = greeted_h2_client(ctx)
        if client is None:
            return
        began = time.monotonic()
        batches = 0
        while time.monotonic() - began < 5 and not client.ended() and not ctx.memory_over():
            if not client.send(make_batch(batches), 2):
                break
            batches += 1
            client.read(0)
        how = drain_for_end(client, 2) if not client.ended() else (
            "GOAWAY (error code %d)" % client.goaway[1] if client.goaway else "closed")
        ctx.note("%d batches of %s in %.1f s; connection %s" % (batches, what, time.monotonic() - began,
                                                               how or "still open"))
        if how is None:
            ctx.problem("the service did not end the connection that sent %s" % what)

    return attack


def drain_for_end(client, seconds, most=256 * MIB):
    """After a flood from a client that never read: reads what the service sent, looking for its GOAWAY or the
    end of the connection. Returns a description if the connection was ended, None if not."""
    deadline = time.monotonic() + seconds
    read = 0
    while time.monotonic() < deadline and read < most:
        before = len(client.parser.buffer)
        client.read(min(0.25, deadline - time.monotonic()))
        read += len(client.parser.buffer) - before
        if client.goaway is not None:
            return "GOAWAY (error code %d)" % client.goaway[1]
        if client.closed:
            return "closed"
    return None


def rapid_reset_batch(number):
    frames = []
    for index in range(200):
        stream = 1 + 2 * (200 * number + index)
        frames.append(frame(HEADERS, END_HEADERS | END_STREAM, stream, request_block("GET", "/ping")))
        frames.append(rst_stream(stream))
    return b"".join(frames)


def continuation_batch(with_fields):
    def make(number):
        frames = []
        if number == 0:
            frames.append(frame(HEADERS, END_STREAM, 1, request_block("GET", "/ping")))
        for index in range(200):
            payload = hpack_literal("x-flood-%d" % (200 * number + index), "v" * 100) if with_fields else b""
            frames.append(frame(CONTINUATION, 0, 1, payload))
        return b"".join(frames)

    return make


def flood_never_reading(single, what):
    """A flood from a client that never reads: the answers it asks for pile up at the service."""

    def attack(ctx):
        client = greeted_h2_client(ctx)
        if client is None:
            return
        batch = memoryview(single * 4096)
        client.sock.setblocking(False)
        sent = 0
        offset = 0
        ended = None
        began = time.monotonic()
        while time.monotonic() - began < 5 and not ctx.memory_over():
            try:
                count = client.sock.send(batch[offset:])
                sent += count
                offset = (offset + count) % len(batch)
            except BlockingIOError:
                select.select([], [client.sock], [], 0.1)
            except OSError as error:
                ended = "closed while sending (%s)" % error
                break
        client.sock.setblocking(True)
        if ended is None:
            ended = drain_for_end(client, 3)
        ctx.note("%s of %s sent in %.1f s; connection %s" % (mib(sent // 1024), what, time.monotonic() - began,
                                                              ended or "still open"))
        if ended is None:
            ctx.problem("the service did not end the connection that sent %s" % what)

    return attack


ROWS = [
    row("9", "110 concurrent h2c streams: 100 answered, the rest refused, no GOAWAY", stream_limit),
    row("13a", "h2c rapid reset: HEADERS then RST_STREAM, thousands", flood_while_reading(
        rapid_reset_batch, "200 HEADERS+RST_STREAM")),
    row("13b", "h2c CONTINUATION frames without END_HEADERS, each with a field", flood_while_reading(
        continuation_batch(True), "200 CONTINUATION frames")),
    row("13c", "h2c empty CONTINUATION frames without END_HEADERS", flood_while_reading(
        continuation_batch(False), "200 empty CONTINUATION frames")),
    row("13d", "h2c PING flood from a client that never reads", flood_never_reading(
        frame(PING, 0, 0, b"floodpin"), "PING frames")),
    row("13e", "h2c SETTINGS flood from a client that never reads", flood_never_reading(
        settings_frame([(SETTINGS_MAX_CONCURRENT_STREAMS, 100)]), "SETTINGS frames")),
]


@pytest.mark.parametrize("attack", ROWS)
def test_row(attack, hostile_row):
    hostile_row(attack)
