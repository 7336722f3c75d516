"""How one row of the hostile clients runs and is judged, against a service that is already running.

watch_row(target, attack, prepare, stop_within) waits until the service answers ping, runs prepare, takes the
baseline after one warm-up request (descriptors, threads, resident memory), runs the attack on a thread of its own
(bounded: after ROW_SECONDS its sockets are closed) while the monitor (monitor.py, a process of its own, so that the
attack's threads cannot slow its pings) pings and samples memory, then waits until descriptors and threads are back.
It returns (passed, line): one line with the row's figures and, when it failed, what went wrong.

The target says what runs: its pid, whether it is the Windows build under Wine, the path of the program it allows
(the test child, or the companion for a row of the default build) as the service names it, the Service when it is
this suite's own (else None), and whether it serves rows before and after this one (then a child the row launched
is stopped afterwards).
"""

import os
import subprocess
import sys
import threading
import time
import json
import select

from clients import MIB, PING_LIMIT, PING_TIMEOUT, http1, mib
from harness.procfs import fd_count, rss_kb, status_kb, thread_count, reset_peak, wait_until

RSS_LIMIT_KB = 64 * 1024  # the service's memory bound
RSS_ABORT_KB = 2 * RSS_LIMIT_KB  # an attack stops feeding the service once it is this far over
# An own service runs every row within this address space: what it cannot allocate must be answered or bounded,
# never end it.
ADDRESS_SPACE_LIMIT = 256 * MIB
# Under Wine every socket event also passes through the single-threaded wineserver: with 500 connections open a ping
# has been measured at 0.17 to 1.02 s.
PING_LIMIT_WINDOWS = 2.0
SETTLE_SECONDS = 10.0  # descriptors and threads are back at their baseline within this
# Under Wine a closed socket's descriptor and an idle thread-pool thread go later, and later still on a busy machine.
SETTLE_SECONDS_WINDOWS = 20.0
ROW_SECONDS = 90.0  # an attack that runs longer is ended and fails
MINIMUM_WATCH = 1.0  # every row is watched at least this long, so that a few pings happen
MONITOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "monitor.py")


class Monitor:
    def __init__(self, pid, pinging=True):
        command = [sys.executable, MONITOR, str(pid)]
        if not pinging:
            command.append("--no-ping")
        tests = os.path.dirname(os.path.dirname(MONITOR))
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")])))
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=environment)
        ready = select.select([self.process.stdout], [], [], 10)[0]
        if not ready or self.process.stdout.readline().strip() != "ready":
            self.process.kill()
            self.process.wait()
            raise RuntimeError("the monitor did not start")

    def pings(self, on):
        self.process.stdin.write("ping on\n" if on else "ping off\n")
        self.process.stdin.flush()

    def stop(self):
        try:
            output, _ = self.process.communicate("stop\n", timeout=PING_TIMEOUT + 8)
            return json.loads(output.strip().splitlines()[-1])
        except (subprocess.TimeoutExpired, ValueError, IndexError):
            self.process.kill()
            self.process.wait()
            return {"peak_kb": 0, "gone": False, "pings": 0, "failed": ["the monitor failed"], "worst": 0.0}


class RowContext:
    """What an attack works with: the target, its sockets (closed by the runner whatever happens), notes."""

    def __init__(self, target, digest):
        self.pid = target.pid
        self.digest = digest
        self.windows = target.windows
        self.child = target.child
        self.sockets = []
        self.lock = threading.Lock()
        self.notes = []
        self.problems = []
        self.monitor = None
        self.base_rss_kb = 0
        self.base_fds = 0
        self.base_threads = 0
        self.fd_slack = 0
        self.thread_slack = 0
        self.folder = None
        self.memory_stop_noted = False

    def track(self, sock):
        with self.lock:
            self.sockets.append(sock)
        return sock

    def close_all(self):
        with self.lock:
            sockets, self.sockets = self.sockets, []
        for sock in sockets:
            try:
                sock.close()
            except OSError:
                pass

    def note(self, text):
        with self.lock:
            self.notes.append(text)

    def problem(self, text):
        with self.lock:
            self.problems.append(text)

    def pings(self, on):
        if self.monitor is not None:
            self.monitor.pings(on)

    def launches_child(self):
        # A launched child adds its pidfd (or process handles), the capture's pipe and thread and the watch on its
        # end (a pidfd of its own; on Windows a wait of the system's thread pool, which Wine serves with a wait thread
        # and a worker of its own while the wait is registered), on Linux its keeper's pidfd and channel; under Wine
        # every thread also holds pipes of its own to the Wine server.
        self.fd_slack = max(self.fd_slack, 15 if self.windows else 6)
        self.thread_slack = max(self.thread_slack, 3 if self.windows else 2)

    def memory_over(self):
        """True once the service is far over its bound: the attack has shown the fault and stops feeding it."""
        kb = rss_kb(self.pid)
        if kb is None:
            return True
        over = kb - (self.base_rss_kb if self.windows else 0) > RSS_ABORT_KB
        if over and not self.memory_stop_noted:
            self.memory_stop_noted = True
            self.note("attack stopped early at %s resident" % mib(kb))
        return over

    def hold(self, seconds):
        """Keeps the attack in place for seconds (less if memory runs away)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.memory_over():
            time.sleep(0.05)


def run_bounded(function, ctx, seconds):
    """Runs function(ctx) on a thread; if it outlives seconds, its sockets are closed to free it."""
    errors = []

    def body():
        try:
            function(ctx)
        except Exception as error:  # an attack that breaks is a failed row, not a broken suite
            errors.append("%s: %s" % (type(error).__name__, error))

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        ctx.problem("the attack did not end within %d s" % seconds)
        ctx.close_all()
        thread.join(10)
    for error in errors:
        ctx.problem("the attack broke off: " + error)


def wait_quiet(pid, seconds=5.0):
    """Waits until the service's descriptor count and resident memory stop changing (the warm-up connection is
    closed, the previous row's aftermath is over), for at most seconds."""
    deadline = time.monotonic() + seconds
    last = (fd_count(pid), rss_kb(pid) or 0)
    steady = 0
    while time.monotonic() < deadline and steady < 5:
        time.sleep(0.1)
        now = (fd_count(pid), rss_kb(pid) or 0)
        steady = steady + 1 if now[0] == last[0] and abs(now[1] - last[1]) < 256 else 0
        last = now


def ping_before(pid, seconds):
    """The service's digest once it answers ping (it may still be busy with the row before: answers it renders for
    clients long gone), else (None, what it answered)."""
    deadline = time.monotonic() + seconds
    while True:
        status, body = None, b""
        try:
            status, _, body = http1("GET", "/ping", timeout=5)
        except (OSError, ValueError) as error:
            body = repr(error).encode()
        if status == 200 and len(body) == 64:
            return body.decode(), None
        if time.monotonic() >= deadline:
            return None, "%s %r" % (status, body[:100])
        time.sleep(0.5)


def watch_row(target, attack, prepare=None, stop_within=None):
    pid = target.pid
    service = target.service
    digest, answered = ping_before(pid, 5 if service is not None else 30)
    if digest is None:
        return False, "not run: the service does not answer ping before the attack (%s)" % answered
    ctx = RowContext(target, digest)
    if prepare is not None:
        run_bounded(prepare, ctx, ROW_SECONDS)
        if ctx.problems:
            return False, "not run: %s" % "; ".join(ctx.problems)
    http1("GET", "/ping", timeout=5)  # the warm-up request
    wait_quiet(pid)
    base_fds, base_threads, base_rss = fd_count(pid), thread_count(pid), rss_kb(pid) or 0
    ctx.base_rss_kb, ctx.base_fds, ctx.base_threads = base_rss, base_fds, base_threads
    peak_resettable = reset_peak(pid)
    ctx.monitor = Monitor(pid)
    began = time.monotonic()
    try:
        run_bounded(attack, ctx, ROW_SECONDS)
        rest = MINIMUM_WATCH - (time.monotonic() - began)
        if rest > 0:
            time.sleep(rest)
    finally:
        ctx.close_all()
        watched = ctx.monitor.stop()
    hwm = status_kb(pid, "VmHWM") if peak_resettable else None
    peak = max(watched["peak_kb"], hwm or 0)

    # Descriptors and threads come back once the attack's connections are gone. Wine keeps a cache of the
    # descriptors behind its handles, which has been seen to hold one or two more for long after a row of 500
    # sockets.
    wine_fd_jitter = 2 if target.windows else 0

    def settled():
        fds, threads = fd_count(pid), thread_count(pid)
        return (fds is not None and fds <= base_fds + ctx.fd_slack + wine_fd_jitter
                and threads <= base_threads + ctx.thread_slack)

    settle_seconds = SETTLE_SECONDS_WINDOWS if target.windows else SETTLE_SECONDS
    wait_until(settled, settle_seconds, 0.1)
    after_fds, after_threads = fd_count(pid), thread_count(pid)

    problems = list(ctx.problems)
    running = target.running()
    if not running or watched["gone"]:
        problems.insert(0, "the service died" + (service.output_tail() if service is not None else ""))
    if target.windows:
        growth = peak - base_rss
        memory = "peak RSS %s (baseline %s, growth %s)" % (mib(peak), mib(base_rss), mib(growth))
        if growth > RSS_LIMIT_KB:
            problems.append("memory grew by %s, over %s" % (mib(growth), mib(RSS_LIMIT_KB)))
    else:
        memory = "peak RSS %s" % mib(peak)
        if peak >= RSS_LIMIT_KB:
            problems.append("resident memory reached %s, over %s" % (mib(peak), mib(RSS_LIMIT_KB)))
    if watched["pings"] == 0:
        problems.append("no ping was made during the attack")
    if watched["failed"]:
        problems.append("%d of %d pings unanswered within %.0f s (%s)"
                        % (len(watched["failed"]), watched["pings"], PING_TIMEOUT, watched["failed"][0]))
    if watched["worst"] > (PING_LIMIT_WINDOWS if target.windows else PING_LIMIT):
        problems.append("a ping took %.2f s" % watched["worst"])
    if running and not settled():
        problems.append("descriptors/threads did not return to their baseline within %.0f s (slack %d/%d)"
                        % (settle_seconds, ctx.fd_slack, ctx.thread_slack))
    if stop_within is not None and running and service is not None:
        problem = service.stop_within(stop_within)
        if problem:
            problems.append(problem)
    figures = "%s, ping worst %d ms over %d, fds %s->%s, threads %s->%s" % (
        memory, watched["worst"] * 1000, watched["pings"], base_fds, after_fds, base_threads, after_threads)
    if ctx.notes:
        figures += "; " + "; ".join(ctx.notes)
    if target.shared and ctx.fd_slack:
        # The child the row launched is not left running for the rows after it.
        try:
            http1("POST", "/stop", timeout=5)
        except (OSError, ValueError):
            pass
    if problems:
        return False, "%s\n       %s" % (figures, "\n       ".join(problems))
    return True, figures
