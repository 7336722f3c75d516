"""Hostile clients and the children the service launches: a storm of starts, stops and log reads; slow starts and
reset h2c starts whose clients leave (the work must end with its client); children whose grandchildren keep their
standard error; and a journal and a service manager that never read. Afterwards exactly the children asked for
run, and nothing of the others is left."""

import os
import random
import tempfile
import threading
import time

import pytest

from clients import (QUICK_ANSWER, TAG, greeted_h2_client, http1, legitimate_start_within, log_lines, open_many,
                     post_start, push_http1_bodies, row, start_body, start_waiting_child)
from harness.h2frames import (DATA, END_HEADERS, END_STREAM, HEADERS, frame, request_block,
                              rst_stream)
from harness.procfs import children_of, fd_count, processes_carrying, thread_count, wait_until


def kept_children(pids):
    """Of pids, the keepers of children's standard error, each with the child it keeps: {keeper: child}."""
    kept = {}
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as file:
                arguments = file.read().split(b"\0")
        except OSError:
            continue
        if arguments[0] == b"quorvan-output-keeper" and len(arguments) > 1 and arguments[1].isdigit():
            kept[pid] = int(arguments[1])
    return kept


def storm(ctx):
    ctx.launches_child()
    tag = "%s-storm" % TAG
    errors = []
    counts = {"start": 0, "stop": 0, "logs": 0}
    lock = threading.Lock()
    end = time.monotonic() + 10
    arguments = ["%s-waits" % tag, "exit", "write:" + b"a line from the storm\n".hex()]

    def client(number):
        choose = random.Random(number)
        while time.monotonic() < end:
            operation = choose.choices(["start", "stop", "logs"], [5, 2, 3])[0]
            try:
                if operation == "start":
                    status, _, body = post_start(ctx.child, choose.choice(arguments), timeout=15)
                elif operation == "stop":
                    status, _, body = http1("POST", "/stop", timeout=15)
                else:
                    status, _, body = http1("GET", "/logs", timeout=15)
                    body = b""
                problem = None if status == 200 and body == b"" else "%s answered %d %r" % (operation, status,
                                                                                             body[:120])
            except (OSError, ValueError) as error:
                problem = "%s: %s" % (operation, error)
            with lock:
                counts[operation] += 1
                if problem:
                    errors.append(problem)

    threads = [threading.Thread(target=client, args=(number,), daemon=True) for number in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    final = "%s-final" % tag
    status, _, body = post_start(ctx.child, final, timeout=15)
    ctx.note("%d starts, %d stops, %d log reads from 8 clients in 10 s" % (counts["start"], counts["stop"],
                                                                          counts["logs"]))
    if errors:
        ctx.problem("%d requests failed during the storm (%s)" % (len(errors), errors[0]))
    if body != b"":
        ctx.problem("the final start was answered %d %r" % (status, body[:200]))
        return

    def state():
        running = processes_carrying(tag.encode())
        finals = processes_carrying(final.encode())
        children = [] if ctx.windows else children_of(ctx.pid)
        live = [pid for pid, s in children if s != "Z"]
        # On Linux each child has a keeper beside it, also a child of the service (quorvan-output-keeper <child>).
        kept = kept_children(live)
        return (running, finals, [pid for pid in live if pid not in kept], [pid for pid, s in children if s == "Z"],
                sorted(kept.values()))

    def settled():
        running, finals, live, zombies, kept = state()
        return len(finals) == 1 and running == finals and (ctx.windows or (live == finals and kept == finals
                                                                            and not zombies))

    wait_until(settled, 10, 0.1)
    running, finals, live, zombies, kept = state()
    if ctx.windows:
        ctx.note("afterwards %d storm children run, %d of them the final one" % (len(running), len(finals)))
    else:
        ctx.note("afterwards the service has %d running children (%d carry the final argument), keepers of %d, and "
                 "%d zombies" % (len(live), len(finals), len(kept), len(zombies)))
    if not settled():
        ctx.problem("not exactly one child (the final one) is running: %d storm children, %d final%s" % (
            len(running), len(finals), "" if ctx.windows else ", %d running children, %d zombies" % (len(live),
                                                                                                      len(zombies))))


def make_sparse_file(ctx):
    """A 64 GiB sparse file: digesting it takes the better part of a minute and costs no disk."""
    ctx.folder = tempfile.mkdtemp(prefix="quorvan-hostile-sparse-")
    with open(os.path.join(ctx.folder, "large"), "wb") as file:
        file.truncate(64 << 30)


def sparse_path(ctx):
    path = os.path.join(ctx.folder, "large")
    return "Z:" + path.replace("/", "\\") if ctx.windows else path


def remove_sparse_file(ctx):
    os.unlink(os.path.join(ctx.folder, "large"))
    os.rmdir(ctx.folder)


def slow_starts_left(ctx):
    """1100 clients (40 under Wine, whose server takes connections slowly) start the large file with a 900 KiB
    argument each and never read; then they all leave."""
    try:
        sockets, pending = open_many(ctx, 40 if ctx.windows else 1100, 10)
        body = start_body(sparse_path(ctx), "a" * (900 * 1024))
        head = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body))
        began = time.monotonic()
        sent, ended, finished = push_http1_bodies(ctx, sockets, head + body, 0, stall=3, seconds=20)
        ctx.note("%d clients, %d requests sent whole in %.1f s, %d connections ended by the service"
                 % (len(sockets), finished, time.monotonic() - began, ended))
        ctx.hold(2)
        for sock in sockets + pending:
            sock.close()
        left = time.monotonic()
        if legitimate_start_within(ctx, 5, "%s-after-slow-starts" % TAG) is None:
            ctx.problem("no start launched the child within 5 s of the slow starts' clients leaving")
        else:
            ctx.note("a start launched the child %.1f s after they left" % (time.monotonic() - left))
    finally:
        remove_sparse_file(ctx)


def reset_starts_h2(ctx):
    """40 h2c connections start the test child in rounds of 8 streams, each reset right after its request; then
    they leave. A start whose stream was reset must not run once its connection is gone."""
    marker = "%s-reset-start" % TAG
    ctx.launches_child()
    clients = []
    for _ in range(40):
        client = greeted_h2_client(ctx)
        if client is None:
            return
        clients.append(client)
    body = start_body(ctx.child, marker + "-" + "p" * 7000)
    block = request_block("POST", "/start", [("content-type", "application/json")])
    rounds = 0
    began = time.monotonic()
    while time.monotonic() - began < 5 and not ctx.memory_over():
        for client in clients:
            frames = []
            for index in range(8):
                stream = 1 + 2 * (8 * rounds + index)
                frames.append(frame(HEADERS, END_HEADERS, stream, block))
                frames.append(frame(DATA, END_STREAM, stream, body))
                frames.append(rst_stream(stream))
            client.send(b"".join(frames), 2)
            client.read(0)
        rounds += 1
    ctx.close_all()
    # Starts already running when their streams were reset may still end; after that, none may begin.
    time.sleep(2)
    seen = set(processes_carrying(marker.encode()))
    time.sleep(3)
    late = set(processes_carrying(marker.encode())) - seen
    ctx.note("%d rounds of 8 reset starts on 40 connections; %d children launched later than 2 s after the "
             "clients left" % (rounds, len(late)))
    if late:
        ctx.problem("%d starts ran after their streams were reset and their connections were gone" % len(late))
    http1("POST", "/stop", timeout=5)
    if legitimate_start_within(ctx, 5, "%s-after-resets" % TAG) is None:
        ctx.problem("no start launched the child within 5 s after the resets")


def grandchild_cycles(ctx):
    """Starts and stops a child whose grandchild keeps its standard error open (and, on Linux, has left the child's
    process group) 300 times (60 under Wine): each stop must end the capture with the child, so no thread, descriptor or line of
    those grandchildren stays behind."""
    tag = "%s-ticks" % TAG
    # Under Wine each cycle starts two Windows processes, a tenth of a second or more each.
    cycles = 60 if ctx.windows else 300
    missed = 0
    for cycle in range(cycles):
        marker = "%s-%d" % (tag, cycle)
        status, _, body = post_start(ctx.child, "escaping-grandchild:" + marker, timeout=15)
        if body != b"":
            ctx.problem("start %d was answered %d %r" % (cycle, status, body[:200]))
            return
        # The grandchild writes its first line at once; the cycle goes on when it is in the log (or after 2 s).
        first = ("grandchild %s 1\n" % marker).encode()
        if not wait_until(lambda: first in log_lines(), 2, 0.005):
            missed += 1
        http1("POST", "/stop", timeout=15)
    after = "%s-after" % TAG
    ctx.launches_child()
    status, _, body = post_start(ctx.child, after, timeout=15)
    argv_line = ("argv[1]=%s\n" % after.encode().hex()).encode()
    if body != b"" or not wait_until(lambda: argv_line in log_lines(), 5):
        ctx.problem("the start after the cycles was answered %d %r, or its lines did not come" % (status, body[:200]))
        return
    time.sleep(0.5)
    late = log_lines().split(argv_line, 1)[1].count(b"grandchild " + tag.encode())
    http1("POST", "/stop", timeout=15)
    settled = wait_until(lambda: fd_count(ctx.pid) <= ctx.base_fds and thread_count(ctx.pid) <= ctx.base_threads, 2)
    gone = wait_until(lambda: not processes_carrying(tag.encode()), 2)
    ctx.note("%d cycles (%d without the grandchild's line within 2 s); 2 s after the last stop %d threads, %d fds; "
             "%d grandchild lines after the next start" % (cycles, missed, thread_count(ctx.pid), fd_count(ctx.pid),
                                                            late))
    if late:
        ctx.problem("%d lines of the ended children's grandchildren came after the next start" % late)
    if not settled:
        ctx.problem("threads/descriptors not back at their baseline (%d/%d) 2 s after the last stop"
                    % (ctx.base_threads, ctx.base_fds))
    if not gone:
        ctx.problem("%d grandchildren still run 2 s after the last stop" % len(processes_carrying(tag.encode())))
    if missed > cycles // 10:
        ctx.problem("%d of %d grandchildren's first lines did not reach the log" % (missed, cycles))


def stalled_logs(ctx):
    """Launches, refusals and a stop while neither the journal nor the service manager reads: every event is lost
    (and counted), none holds up a request."""
    other = os.path.join(tempfile.gettempdir(), "%s-not-allowed" % TAG)
    with open(other, "wb") as file:
        file.write(b"not the allowed program\n")
    try:
        for number in range(3):
            start_waiting_child(ctx, "%s-stalled-%d" % (TAG, number))
            for _ in range(20):
                post_start(other, "x", timeout=QUICK_ANSWER)
        status, _, _ = http1("POST", "/stop", timeout=QUICK_ANSWER)
        if status != 200:
            ctx.problem("the stop was answered %s" % status)
        ctx.note("3 launches, 60 refusals and a stop with the journal and the manager full")
        ctx.hold(1)
    finally:
        os.unlink(other)


ROWS = [
    row("14", "8 clients storm start/stop/logs for 10 s, then one start", storm),
    row("18", "1100 clients (40 under Wine) start a 64 GiB sparse file with 900 KiB arguments, never read, then "
        "leave", slow_starts_left, prepare=make_sparse_file),
    row("19", "40 h2c connections x rounds of 8 starts, each stream reset after its request", reset_starts_h2),
    row("21", "300 start/stop cycles (60 under Wine) of a child whose grandchild keeps its standard error",
        grandchild_cycles),
    row("23", "the journal and the service manager never read: pings served, SIGTERM ends it within 2 s",
        stalled_logs, wine=False, own_only=True, stalled_logs=True, stop_within=2.0),
]


@pytest.mark.parametrize("attack", ROWS)
def test_row(attack, hostile_row):
    hostile_row(attack)
