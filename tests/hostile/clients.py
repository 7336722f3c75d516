"""What the attacks of tests/hostile share: requests that a row's runner can close under them, pings, many
connections at once, h2c clients, and the test child's starts.

An attack is a function of a row's context (watch.RowContext): ctx.track(sock) hands a socket to the runner, which
closes it whatever happens; ctx.note() and ctx.problem() are the row's figures and faults.
"""

import heapq
import os
import select
import socket
import time

import pytest

from harness import HOST, PORT, h2frames
from harness.fuse import AccessHungFilesystem, HungFilesystem
from harness.http1 import JSON, connect, request, start_body
from harness.procfs import processes_carrying, wait_until

MIB = 1024 * 1024
PING_LIMIT = 1.0  # every ping is answered within this many seconds
PING_TIMEOUT = 2.0  # a ping slower than the limit is still measured up to this
QUICK_ANSWER = 2.0  # a start of a file that is no program is answered within this many seconds
# Not the service's cap (1,024, fewer with a low descriptor limit) but a tolerance over it: a service that holds more
# connections at once than this has no cap at all.
CONNECTIONS_HELD_TOLERANCE = 4096
TAG = "hostile%d" % os.getpid()  # in the argument of every child that waits, so that it can be found
# Every argument carries TAG and a "-" after it: TAG alone would also find the children of a run beside this one whose
# process id begins with this one's.
TAG_PREFIX = TAG + "-"


def row(key, title, attack, **options):
    """One row of the table: `-k KEY` picks it. The options (see conftest.py) say where it runs and what service
    it needs."""
    return pytest.param(attack, id=key, marks=pytest.mark.hostile(title=title, **options))


def own_row(key, title, **options):
    """A test of its own, marked as the row KEY (its title and options) like the rows of a table, that starts the
    runs of the service it needs through its argument `own_runs` (conftest.py): so never against a shared one."""
    return pytest.mark.parametrize("own_runs", [row(key, title, None, own_only=True, **options)], indirect=True)


def mib(kb):
    return "%.1f MiB" % (kb / 1024.0)


def http1(method, path, body=b"", fields=(), timeout=5.0, ctx=None):
    """One request on a new connection, its socket tracked by ctx when given; returns (status, fields, body)."""
    return request(method, path, body, fields, timeout, track=None if ctx is None else ctx.track)


def post_start(path, arg, timeout=10.0, ctx=None):
    return http1("POST", "/start", start_body(path, arg), JSON, timeout, ctx)


def timed(request):
    """(seconds, status, fields as a dict, body) of request(), one of the requests above."""
    began = time.monotonic()
    status, fields, body = request()
    return time.monotonic() - began, status, dict(fields), body


def h2_client(ctx, settings=(), window_update=0, timeout=5.0):
    """An h2c connection with prior knowledge, tracked by ctx."""
    return h2frames.Connection(ctx.track(connect(timeout)), settings, window_update)


NO_PUSH = [(h2frames.SETTINGS_ENABLE_PUSH, 0)]


def greeted_h2_client(ctx, settings=NO_PUSH, window_update=0):
    """An h2c connection once the service's SETTINGS came, or None (a problem noted)."""
    client = h2_client(ctx, settings, window_update)
    if not client.handshake():
        ctx.problem("no SETTINGS from the service")
        return None
    return client


def refusal_text(allowed, digest=""):
    return ("The SHA256 hash of the program requesting execution is: %s. The helper program only allows execution "
            "of applications with the SHA256 hash: %s." % (digest, allowed)).encode()


def ping_once(timeout=PING_TIMEOUT):
    """(seconds, None) for an answered ping, (None, reason) otherwise."""
    began = time.monotonic()
    try:
        status, _, body = http1("GET", "/ping", timeout=timeout)
    except (OSError, ValueError, IndexError) as error:
        return None, "%s: %s" % (type(error).__name__, error)
    took = time.monotonic() - began
    if status != 200 or len(body) != 64:
        return None, "answered %d %r" % (status, body[:80])
    return took, None


def wait_for_ping(seconds):
    """Seconds until a ping was answered within the limit, or None."""
    began = time.monotonic()
    while time.monotonic() - began < seconds:
        took, _ = ping_once(PING_LIMIT)
        if took is not None:
            return time.monotonic() - began
        time.sleep(0.1)
    return None


def open_many(ctx, count, seconds):
    """Opens count connections at once (non-blocking connects). Returns (connected, pending): the pending ones
    are still being connected (a full accept queue drops their handshakes) and stay open, tracked, too."""
    waiting = {}
    connected = []
    for _ in range(count):
        sock = ctx.track(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
        sock.setblocking(False)
        result = sock.connect_ex((HOST, PORT))
        if result == 0:
            connected.append(sock)
        else:
            waiting[sock.fileno()] = sock
    poller = select.poll()
    for fd in waiting:
        poller.register(fd, select.POLLOUT)
    deadline = time.monotonic() + seconds
    failed = 0
    while waiting and time.monotonic() < deadline:
        for fd, _ in poller.poll(100):
            sock = waiting.pop(fd, None)
            if sock is None:
                continue
            poller.unregister(fd)
            if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected.append(sock)
            else:
                failed += 1
                sock.close()
    if failed:
        ctx.note("%d connects failed" % failed)
    return connected, list(waiting.values())


def open_in_batches(ctx, count, seconds, batch=64, pause=0.05):
    """open_many in batches that any listen backlog holds: connects made faster than the service accepts overflow
    it, and the kernel's SYN cookies then let them seem connected until their first bytes are reset."""
    connected, pending = [], []
    for start in range(0, count, batch):
        more, waiting = open_many(ctx, min(batch, count - start), seconds)
        connected += more
        pending += waiting
        time.sleep(pause)
    return connected, pending


def concurrency():
    # Enough to hold every worker of the service (one per processor) if a start blocks one.
    return min(max(2, os.cpu_count() or 2), 16)


def push_http1_bodies(ctx, sockets, head, body_size, stall=3.0, seconds=25.0):
    """Sends head and then body_size bytes of body on every socket, as fast as the service takes them; stops when
    all is sent, when the service has taken nothing for stall seconds, or after seconds. Returns (body bytes
    sent, connections ended by the service, bodies sent whole)."""
    chunk = memoryview(b"a" * (256 * 1024))
    pending = {}
    poller = select.poll()
    for sock in sockets:
        sock.setblocking(False)
        pending[sock.fileno()] = [sock, memoryview(head), body_size]
        poller.register(sock.fileno(), select.POLLOUT)
    sent = ended = finished = 0
    began = last_progress = time.monotonic()
    while pending and time.monotonic() - began < seconds and time.monotonic() - last_progress < stall:
        if ctx.memory_over():
            break
        for fd, _ in poller.poll(100):
            entry = pending.get(fd)
            if entry is None:
                continue
            sock, head_left, body_left = entry
            try:
                if head_left:
                    count = sock.send(head_left)
                    entry[1] = head_left[count:]
                else:
                    count = sock.send(chunk[:min(len(chunk), body_left)])
                    entry[2] -= count
                    sent += count
                if count:
                    last_progress = time.monotonic()
            except BlockingIOError:
                continue
            except OSError:
                ended += 1
                del pending[fd]
                poller.unregister(fd)
                continue
            if not entry[1] and entry[2] == 0:
                finished += 1
                del pending[fd]
                poller.unregister(fd)
    return sent, ended, finished


def ended(sockets, events=select.POLLIN | select.POLLRDHUP):
    """The sockets the service has answered, closed or reset (with events=POLLRDHUP: closed or reset)."""
    poller = select.poll()
    for sock in sockets:
        poller.register(sock, events)
    by_fd = {sock.fileno(): sock for sock in sockets}
    return [by_fd[fd] for fd, _ in poller.poll(0)]


def trickle(sockets, first, drip, seconds, slowest=40.0, fastest=20.0):
    """Sends first on every socket, then drip a byte at a time: one at once, then one every fastest to slowest
    seconds (spread over the sockets), for seconds; a socket the service answers or closes gets no more. Returns
    how many the service ended."""
    count = len(sockets)
    interval = [fastest + (slowest - fastest) * index / max(count, 1) for index in range(count)]
    sent = [0] * count
    began = time.monotonic()
    due = [(began, index) for index in range(count)]
    for sock in sockets:
        sock.setblocking(False)
        try:
            sock.send(first)
        except OSError:
            pass
    gone = set()
    while due and time.monotonic() - began < seconds:
        at, index = due[0]
        if at > time.monotonic():
            time.sleep(min(at - time.monotonic(), 0.5))
            continue
        heapq.heappop(due)
        sock = sockets[index]
        if sock in gone or sent[index] >= len(drip):
            continue
        if ended([sock]):
            gone.add(sock)
            continue
        try:
            sock.send(drip[sent[index]:sent[index] + 1])
            sent[index] += 1
        except BlockingIOError:
            pass
        except OSError:
            gone.add(sock)
            continue
        heapq.heappush(due, (at + interval[index], index))
    return len(gone | set(ended(sockets)))


def start_waiting_child(ctx, marker):
    ctx.launches_child()
    status, _, body = post_start(ctx.child, marker, timeout=15)
    if body != b"":
        ctx.problem("the start of the test child was answered %d %r" % (status, body[:200]))
        return []
    pids = wait_until(lambda: processes_carrying(marker.encode()), 10)
    if not pids:
        ctx.problem("the test child did not show up within 10 s")
    return pids


def legitimate_start_within(ctx, seconds, marker):
    """A start of the test child, retried while the service says it is busy, then stopped: the seconds until it
    was launched, or None when it was not within seconds."""
    ctx.launches_child()
    began = time.monotonic()
    deadline = began + seconds
    while time.monotonic() < deadline:
        try:
            status, _, body = post_start(ctx.child, marker, timeout=max(0.5, deadline - time.monotonic()))
        except (OSError, ValueError):
            return None
        if status == 200 and body == b"":
            took = time.monotonic() - began
            http1("POST", "/stop", timeout=5)
            return took
        if status != 503:
            ctx.problem("a start of the test child was answered %d %r" % (status, body[:200]))
            return None
        time.sleep(0.2)
    return None


hung = {}  # a row's mount that does not answer ("filesystem"), made by the fixture hung_mount before the row runs
# The row option hung_mount=ACCESS_HUNG: the mount serves the test child's bytes as its file "program" and never
# answers an access check (harness.fuse.AccessHungFilesystem); hung_mount=True: it never answers at all.
ACCESS_HUNG = "access hung"


def hung_filesystem_or_skip(kind=True, child=None):
    """The FUSE mount of the row option hung_mount (harness.fuse), or the test is skipped where none can be made."""
    if not os.path.exists("/dev/fuse") or os.geteuid() != 0:
        pytest.skip("FUSE needs /dev/fuse and root")
    content = None
    if kind == ACCESS_HUNG:
        with open(child, "rb") as program:
            content = program.read()
    try:
        return HungFilesystem() if content is None else AccessHungFilesystem("program", content)
    except OSError as error:
        pytest.skip("FUSE cannot be mounted here: %s" % error)


def log_lines(timeout=10):
    status, _, body = http1("GET", "/logs", timeout=timeout)
    if status != 200:
        raise ValueError("GET /logs answered %d" % status)
    return body
