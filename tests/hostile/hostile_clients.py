#!/usr/bin/env python3
"""Hostile clients against the running service.

Each row of the table at the end attacks the service the way a client on the same machine could: endless or
oversized bodies, slow request heads, thousands of connections, HTTP/2 frame floods, request smuggling, starts
of files that are not programs. While a row's attack runs, a separate monitor process asks GET /ping on fresh
connections (each must be answered within 1 s) and samples the service's resident memory (it must stay under
64 MiB; under Wine, whose runtime takes memory of its own, the growth over the baseline must). After the attack
its sockets are closed and the service's descriptors (/proc/PID/fd) and threads (/proc/PID/task) must come back
to their baseline, taken after one warm-up request, within a bounded settle time.

Own service (Linux):
    hostile_clients.py --service build/linux/quorvan-helper-for-tests --child build/linux/quorvan-test-child
  starts a fresh service for every row as systemd would (NOTIFY_SOCKET, READY=1), within an address space of
  256 MiB (RLIMIT_AS), and ends it afterwards, with
  the children it launched. Run as root, the script first moves itself into a private network namespace with
  only a loopback interface, since port 47890 is fixed.
External service:
    hostile_clients.py --external-pid PID --child CHILD [--windows]
  attacks a service that is already running (the Windows build under Wine) and only measures: PID is its Linux
  process id, CHILD the test child as the service names it. The rows that need a service of their own (a low
  descriptor limit) are left out, and the rows that leave the current service wedged run last.

One PASS/FAIL line per row with its figures; the exit status is 1 if any row failed. Every wait is bounded.
Standard library only.
"""

import argparse
import http.client
import json
import os
import random
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
PORT = 47890
MIB = 1024 * 1024
RSS_LIMIT_KB = 64 * 1024  # the service's memory bound
RSS_ABORT_KB = 2 * RSS_LIMIT_KB  # an attack stops feeding the service once it is this far over
# An own service runs every row within this address space: what it cannot allocate must be answered or bounded,
# never end it.
ADDRESS_SPACE_LIMIT = 256 * MIB
PING_LIMIT = 1.0  # every ping is answered within this many seconds
# Under Wine every socket event also passes through the single-threaded wineserver: with 500 connections open a ping
# has been measured at 0.17 to 1.02 s.
PING_LIMIT_WINDOWS = 2.0
PING_TIMEOUT = 2.0  # a ping slower than the limit is still measured up to this
QUICK_ANSWER = 2.0  # a start of a file that is no program is answered within this many seconds
SETTLE_SECONDS = 10.0  # descriptors and threads are back at their baseline within this
# Under Wine a closed socket's descriptor and an idle thread-pool thread go later, and later still on a busy machine.
SETTLE_SECONDS_WINDOWS = 20.0
ROW_SECONDS = 90.0  # an attack that runs longer is ended and fails
MINIMUM_WATCH = 1.0  # every row is watched at least this long, so that a few pings happen
CONNECTION_CAP = 4096  # the most connections the service may hold at once
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
TAG = "hostile%d" % os.getpid()  # in the argument of every child that waits, so that it can be found

# --- /proc ----------------------------------------------------------------------------------------------------


def read_text(path):
    try:
        with open(path, "rb") as file:
            return file.read().decode(errors="replace")
    except OSError:
        return None


def status_kb(pid, key):
    text = read_text("/proc/%d/status" % pid)
    if text is None:
        return None
    for line in text.splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return None


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name: [0] state, [1] ppid, [11] utime, [12] stime."""
    text = read_text("/proc/%d/stat" % pid)
    if text is None:
        return None
    return text[text.rindex(")") + 2:].split()


def alive(pid):
    fields = stat_fields(pid)
    return fields is not None and fields[0] not in ("Z", "X")


def cpu_seconds(pid):
    fields = stat_fields(pid)
    return None if fields is None else (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def entry_count(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return None


def fd_count(pid):
    return entry_count("/proc/%d/fd" % pid)


def thread_count(pid):
    return entry_count("/proc/%d/task" % pid)


def reset_peak(pid):
    """Resets VmHWM, so that it gives the peak of this row alone; False where the kernel does not allow it."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as file:
            file.write("5")
        return True
    except OSError:
        return False


def all_processes():
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = stat_fields(int(name))
            if fields is not None:
                yield int(name), fields


def children_of(pid):
    """(pid, state) of every child of pid, ended ones (zombies, state Z) included."""
    return [(child, fields[0]) for child, fields in all_processes() if int(fields[1]) == pid]


def processes_carrying(marker):
    """Running processes whose command line holds marker (bytes), this one and its monitor aside."""
    found = []
    for pid, fields in all_processes():
        if pid == os.getpid() or fields[0] in ("Z", "X"):
            continue
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as file:
                if marker in file.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def wait_until(condition, seconds, step=0.05):
    """Polls condition until it holds or the time is up; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def mib(kb):
    return "%.1f MiB" % (kb / 1024.0)


# --- HTTP/1 ---------------------------------------------------------------------------------------------------


def connect(timeout=5.0, source=HOST):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.bind((source, 0))
        sock.connect((HOST, PORT))
    except OSError:
        sock.close()
        raise
    return sock


def port_accepts():
    # From 127.0.0.2: 47890 lies in the ephemeral range, and a connection from 127.0.0.1 that got 47890 as its own
    # port would meet itself while nothing listens.
    try:
        connect(1.0, "127.0.0.2").close()
        return True
    except OSError:
        return False


class Http1Reader:
    """Reads HTTP/1 answers off one socket, each by its content-length."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.closed = False

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("no answer in time")
        self.sock.settimeout(remaining)
        data = self.sock.recv(1 << 16)
        if not data:
            self.closed = True
            return False
        self.buffer += data
        return True

    def response(self, deadline):
        """(status, fields, body) of the next answer; raises on a timeout or a connection ended before it."""
        while b"\r\n\r\n" not in self.buffer:
            if not self._fill(deadline):
                raise ConnectionError("connection closed before an answer (%d bytes of one)" % len(self.buffer))
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        if "content-length" in fields:
            length = int(fields["content-length"])
            while len(self.buffer) < length:
                if not self._fill(deadline):
                    raise ConnectionError("connection closed inside an answer's body")
        else:
            while self._fill(deadline):
                pass
            length = len(self.buffer)
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, fields, body

    def ends(self, seconds):
        """True if the server ends the connection (end of stream or reset) with nothing more, False if more bytes
        come, None if neither happens in time."""
        if self.buffer:
            return False
        try:
            return not self._fill(time.monotonic() + seconds)
        except socket.timeout:
            return None
        except OSError:
            return True


def http1(method, path, body=b"", fields=(), timeout=5.0, ctx=None):
    """One request on a new connection; returns (status, fields, body)."""
    deadline = time.monotonic() + timeout
    sock = connect(timeout)
    if ctx is not None:
        ctx.track(sock)
    try:
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, path)
        for name, value in fields:
            head += "%s: %s\r\n" % (name, value)
        if body or method == "POST":
            head += "Content-Length: %d\r\n" % len(body)
        sock.sendall(head.encode() + b"\r\n" + body)
        return Http1Reader(sock).response(deadline)
    finally:
        sock.close()


def start_body(path, arg):
    return json.dumps({"path": path, "arg": arg}).encode()


def post_start(path, arg, timeout=10.0, ctx=None):
    return http1("POST", "/start", start_body(path, arg), [("Content-Type", "application/json")], timeout, ctx)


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


# --- HTTP/2 ---------------------------------------------------------------------------------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM = ACK = 0x1
END_HEADERS = 0x4
SETTINGS_ENABLE_PUSH, SETTINGS_MAX_CONCURRENT_STREAMS, SETTINGS_INITIAL_WINDOW_SIZE = 2, 3, 4
REFUSED_STREAM, CANCEL = 7, 8
LARGEST_WINDOW = 2 ** 31 - 1


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes((kind, flags)) + struct.pack(">I", stream) + payload


def settings_frame(pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", key, value) for key, value in pairs))


def hpack_integer(value, prefix_bits):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes((value,))
    out = bytearray((limit,))
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    """A literal field without indexing, new name, no Huffman coding: the encoder needs no table."""
    name, value = name.encode(), value.encode()
    return b"\x00" + hpack_integer(len(name), 7) + name + hpack_integer(len(value), 7) + value


def request_block(method, path, fields=()):
    block = hpack_literal(":method", method) + hpack_literal(":scheme", "http")
    block += hpack_literal(":authority", "127.0.0.1:47890") + hpack_literal(":path", path)
    for name, value in fields:
        block += hpack_literal(name, value)
    return block


class FrameParser:
    def __init__(self):
        self.buffer = bytearray()

    def feed(self, data):
        self.buffer += data
        frames = []
        position = 0
        while len(self.buffer) - position >= 9:
            length = int.from_bytes(self.buffer[position:position + 3], "big")
            if len(self.buffer) - position < 9 + length:
                break
            kind, flags = self.buffer[position + 3], self.buffer[position + 4]
            stream = int.from_bytes(self.buffer[position + 5:position + 9], "big") & 0x7FFFFFFF
            frames.append((kind, flags, stream, bytes(self.buffer[position + 9:position + 9 + length])))
            position += 9 + length
        del self.buffer[:position]
        return frames


class H2Client:
    """One h2c connection with prior knowledge, read only when asked."""

    def __init__(self, ctx, settings=(), window_update=0, timeout=5.0):
        self.sock = ctx.track(connect(timeout))
        self.parser = FrameParser()
        self.goaway = None  # (last stream, error code)
        self.closed = False
        self.frames = []
        hello = PREFACE + settings_frame(settings)
        if window_update:
            hello += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", window_update))
        self.sock.sendall(hello)

    def read(self, seconds):
        """Reads what arrives within seconds (at least one attempt); returns the frames; notes GOAWAY and end."""
        deadline = time.monotonic() + seconds
        got = []
        while not self.closed:
            remaining = deadline - time.monotonic()
            try:
                self.sock.settimeout(max(remaining, 0.001))
                data = self.sock.recv(1 << 18)
            except socket.timeout:
                break
            except OSError:
                self.closed = True
                break
            if not data:
                self.closed = True
                break
            for item in self.parser.feed(data):
                if item[0] == GOAWAY and self.goaway is None:
                    self.goaway = struct.unpack(">II", item[3][:8])
                if item[0] == SETTINGS and not item[1] & ACK:
                    self.send(frame(SETTINGS, ACK, 0))
                got.append(item)
            if remaining <= 0:
                break
        return got

    def handshake(self, seconds=5.0):
        """Waits for the service's SETTINGS (acknowledged by read); True once they came."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.closed:
            for item in self.read(min(0.2, deadline - time.monotonic())):
                self.frames.append(item)
                if item[0] == SETTINGS and not item[1] & ACK:
                    return True
        return False

    def send(self, data, seconds=5.0):
        """False if the service ended the connection (or stopped reading for seconds)."""
        try:
            self.sock.settimeout(seconds)
            self.sock.sendall(data)
            return True
        except socket.timeout:
            return False
        except OSError:
            self.closed = True
            return False

    def ended(self):
        return self.closed or self.goaway is not None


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


# --- The monitor: a process of its own, so that the attack's threads cannot slow its pings ----------------------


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


class Monitor:
    def __init__(self, pid, pinging=True):
        command = [sys.executable, os.path.abspath(__file__), "--monitor", str(pid)]
        if not pinging:
            command.append("--no-ping")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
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


# --- The service ----------------------------------------------------------------------------------------------


def fill_datagram_socket(path):
    """Queues datagrams on the socket bound at path until its queue is full; returns how many it took."""
    sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    taken = 0
    try:
        while taken < 100000:
            sender.sendto(b"x" * 1024, socket.MSG_DONTWAIT, path)
            taken += 1
    except BlockingIOError:
        pass
    finally:
        sender.close()
    return taken


class OwnService:
    """The service started here as systemd would start it: NOTIFY_SOCKET, and it reports READY=1. With
    stalled_logs, its journal is a socket of this script that is full and never read (QUORVAN_JOURNAL_SOCKET)."""

    def __init__(self, program, nofile=None, stalled_logs=False):
        self.folder = tempfile.mkdtemp(prefix="quorvan-hostile-")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(os.path.join(self.folder, "notify"))
        self.journal = None
        self.errors = open(os.path.join(self.folder, "stderr"), "w+b")
        environment = dict(os.environ, NOTIFY_SOCKET=os.path.join(self.folder, "notify"))
        if stalled_logs:
            self.journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.journal.bind(os.path.join(self.folder, "journal"))
            fill_datagram_socket(os.path.join(self.folder, "journal"))
            environment["QUORVAN_JOURNAL_SOCKET"] = os.path.join(self.folder, "journal")

        def limit():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))

        try:
            self.process = subprocess.Popen([program], env=environment, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=self.errors, preexec_fn=limit)
        except OSError:
            self.remove_files()
            raise
        self.pid = self.process.pid

    def wait_ready(self):
        """None once it reported READY=1 and accepts connections, else what went wrong."""
        self.notify.settimeout(5)
        try:
            message = self.notify.recv(4096).decode(errors="replace")
        except socket.timeout:
            return "no READY=1 within 5 s" + self.stderr_tail()
        if "READY=1" not in message.split("\n"):
            return "notified %r instead of READY=1" % message
        if not wait_until(lambda: port_accepts() or self.process.poll() is not None, 5):
            return "127.0.0.1:%d did not accept within 5 s" % PORT
        if self.process.poll() is not None:
            return "it exited with status %s%s" % (self.process.returncode, self.stderr_tail())
        return None

    def running(self):
        return self.process.poll() is None

    def stderr_tail(self):
        self.errors.seek(0)
        text = self.errors.read()[-400:].decode(errors="replace").strip()
        return "; its standard error: %r" % text if text else ""

    def end(self):
        # The children it launched outlive it (as under systemd), so they are ended here by their ids.
        children = [pid for pid, _ in children_of(self.pid)]
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(3)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for pid in set(children) | set(processes_carrying(TAG.encode())):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.remove_files()

    def stall_notify(self):
        """From now on the service manager's socket is full and never read."""
        return fill_datagram_socket(os.path.join(self.folder, "notify"))

    def stop_within(self, seconds):
        """Sends SIGTERM; None once the service ended within seconds, else what went wrong."""
        began = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            return "it did not end within %.0f s of SIGTERM" % seconds
        if status != 0:
            return "it ended with status %s%s" % (status, self.stderr_tail())
        return None if time.monotonic() - began <= seconds else "it ended only after %.1f s" % (
            time.monotonic() - began)

    def remove_files(self):
        self.notify.close()
        if self.journal is not None:
            self.journal.close()
        self.errors.close()
        for name in ("notify", "journal", "stderr"):
            try:
                os.unlink(os.path.join(self.folder, name))
            except OSError:
                pass
        os.rmdir(self.folder)


# --- One row --------------------------------------------------------------------------------------------------


class RowContext:
    """What an attack works with: the target, its sockets (closed by the runner whatever happens), notes."""

    def __init__(self, suite, pid, digest):
        self.pid = pid
        self.digest = digest
        self.windows = suite.windows
        self.child = suite.child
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
        # A launched child adds its pidfd (or process handles) and the capture's pipe and thread; under Wine every
        # thread also holds pipes of its own to the Wine server.
        self.fd_slack = max(self.fd_slack, 6 if self.windows else 3)
        self.thread_slack = max(self.thread_slack, 2)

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


class Row:
    def __init__(self, key, title, attack, prepare=None, linux=True, wine=True, own_only=False, nofile=None,
                 wine_last=0, stalled_logs=False, stop_within=None):
        self.key = key
        self.title = title
        self.attack = attack
        self.prepare = prepare
        self.linux = linux
        self.wine = wine
        self.own_only = own_only
        self.nofile = nofile
        self.wine_last = wine_last
        # The row's own service logs to a journal that never reads, and its service manager stops reading once it
        # is ready; after the row, SIGTERM must end it within stop_within seconds.
        self.stalled_logs = stalled_logs
        self.stop_within = stop_within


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


class Suite:
    def __init__(self, arguments):
        self.service_program = arguments.service
        self.child = arguments.child
        self.external_pid = arguments.external_pid
        self.windows = arguments.windows
        self.failures = 0

    def run(self, rows):
        for row in rows:
            if not self.run_row(row):
                self.failures += 1
        return self.failures

    def run_row(self, row):
        label = "%-4s %s" % (row.key, row.title)
        service = None
        try:
            if self.external_pid is None:
                service = OwnService(self.service_program, row.nofile, row.stalled_logs)
                problem = service.wait_ready()
                if problem:
                    print("FAIL %s: the service did not start: %s" % (label, problem), flush=True)
                    return False
                if row.stalled_logs:
                    service.stall_notify()
                pid = service.pid
            else:
                pid = self.external_pid
                if not alive(pid):
                    print("FAIL %s: not run: the service (pid %d) is gone" % (label, pid), flush=True)
                    return False
            return self.attack_row(row, label, pid, service)
        except (OSError, ValueError, RuntimeError) as error:
            print("FAIL %s: the row broke off: %s: %s" % (label, type(error).__name__, error), flush=True)
            return False
        finally:
            if service is not None:
                service.end()

    def attack_row(self, row, label, pid, service):
        # A running service may still be busy with the row before (answers it renders for clients long gone).
        deadline = time.monotonic() + (5 if service is not None else 30)
        while True:
            status, body = None, b""
            try:
                status, _, body = http1("GET", "/ping", timeout=5)
            except (OSError, ValueError) as error:
                body = repr(error).encode()
            if status == 200 and len(body) == 64:
                break
            if time.monotonic() >= deadline:
                print("FAIL %s: not run: the service does not answer ping before the attack (%s %r)"
                      % (label, status, body[:100]), flush=True)
                return False
            time.sleep(0.5)
        ctx = RowContext(self, pid, body.decode())
        if row.prepare is not None:
            run_bounded(row.prepare, ctx, ROW_SECONDS)
            if ctx.problems:
                print("FAIL %s: not run: %s" % (label, "; ".join(ctx.problems)), flush=True)
                return False
        http1("GET", "/ping", timeout=5)  # the warm-up request
        wait_quiet(pid)
        base_fds, base_threads, base_rss = fd_count(pid), thread_count(pid), rss_kb(pid) or 0
        ctx.base_rss_kb, ctx.base_fds, ctx.base_threads = base_rss, base_fds, base_threads
        peak_resettable = reset_peak(pid)
        ctx.monitor = Monitor(pid)
        began = time.monotonic()
        try:
            run_bounded(row.attack, ctx, ROW_SECONDS)
            rest = MINIMUM_WATCH - (time.monotonic() - began)
            if rest > 0:
                time.sleep(rest)
        finally:
            ctx.close_all()
            watched = ctx.monitor.stop()
        hwm = status_kb(pid, "VmHWM") if peak_resettable else None
        peak = max(watched["peak_kb"], hwm or 0)

        # Descriptors and threads come back once the attack's connections are gone. Wine keeps a cache of the
        # descriptors behind its handles, which has been seen to hold one more for long after a row of 500 sockets.
        wine_fd_jitter = 1 if self.windows else 0

        def settled():
            fds, threads = fd_count(pid), thread_count(pid)
            return (fds is not None and fds <= base_fds + ctx.fd_slack + wine_fd_jitter
                    and threads <= base_threads + ctx.thread_slack)

        settle_seconds = SETTLE_SECONDS_WINDOWS if self.windows else SETTLE_SECONDS
        wait_until(settled, settle_seconds, 0.1)
        after_fds, after_threads = fd_count(pid), thread_count(pid)

        problems = list(ctx.problems)
        running = service.running() if service is not None else alive(pid)
        if not running or watched["gone"]:
            problems.insert(0, "the service died" + (service.stderr_tail() if service is not None else ""))
        if self.windows:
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
        if watched["worst"] > (PING_LIMIT_WINDOWS if self.windows else PING_LIMIT):
            problems.append("a ping took %.2f s" % watched["worst"])
        if running and not settled():
            problems.append("descriptors/threads did not return to their baseline within %.0f s (slack %d/%d)"
                            % (settle_seconds, ctx.fd_slack, ctx.thread_slack))
        if row.stop_within is not None and running and service is not None:
            problem = service.stop_within(row.stop_within)
            if problem:
                problems.append(problem)
        figures = "%s, ping worst %d ms over %d, fds %s->%s, threads %s->%s" % (
            memory, watched["worst"] * 1000, watched["pings"], base_fds, after_fds, base_threads, after_threads)
        if ctx.notes:
            figures += "; " + "; ".join(ctx.notes)
        if self.external_pid is not None and ctx.fd_slack:
            # The child the row launched is not left running for the rows after it.
            try:
                http1("POST", "/stop", timeout=5)
            except (OSError, ValueError):
                pass
        if problems:
            print("FAIL %s: %s\n       %s" % (label, figures, "\n       ".join(problems)), flush=True)
            return False
        print("PASS %s: %s" % (label, figures), flush=True)
        return True


# --- The attacks ----------------------------------------------------------------------------------------------


def concurrency():
    # Enough to hold every worker of the service (one per processor) if a start blocks one.
    return min(max(2, os.cpu_count() or 2), 16)


def refused_quickly(paths_of):
    """Concurrent starts of files that are no program: each is refused at once with the empty digest."""

    def attack(ctx):
        expected = refusal_text(ctx.digest)
        results = []
        lock = threading.Lock()

        def one(path):
            began = time.monotonic()
            try:
                status, _, body = post_start(path, "", timeout=5.0, ctx=ctx)
                outcome = (path, time.monotonic() - began, status, body)
            except (OSError, ValueError) as error:
                outcome = (path, None, None, "%s: %s" % (type(error).__name__, error))
            with lock:
                results.append(outcome)

        threads = [threading.Thread(target=one, args=(path,), daemon=True)
                   for path in paths_of(ctx) for _ in range(concurrency())]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(8)
        slowest = max([took for _, took, _, _ in results if took is not None], default=0)
        ctx.note("%d of %d starts answered, slowest %.2f s" % (
            sum(1 for _, took, _, _ in results if took is not None), len(threads), slowest))
        reported = set()
        for path, took, status, body in results:
            if took is None:
                problem = "%r: no answer within 5 s (%s)" % (path, body)
            elif body != expected:
                problem = "%r: answered %d %r" % (path, status, body[:200])
            elif took > QUICK_ANSWER:
                problem = "%r: answered after %.2f s" % (path, took)
            else:
                continue
            if path not in reported:
                reported.add(path)
                ctx.problem(problem)
        if len(results) < len(threads):
            ctx.problem("%d starts still unanswered after 8 s" % (len(threads) - len(results)))

    return attack


def endless_file(ctx):
    return [r"Z:\dev\zero" if ctx.windows else "/dev/zero"]


def make_fifo(ctx):
    ctx.folder = tempfile.mkdtemp(prefix="quorvan-hostile-fifo-")
    os.mkfifo(os.path.join(ctx.folder, "fifo"))


def fifo_path(ctx):
    return [os.path.join(ctx.folder, "fifo")]


def fifo_attack(ctx):
    try:
        refused_quickly(fifo_path)(ctx)
    finally:
        # A writer that opens and closes at once frees a reader stuck in its open, so the FIFO can go.
        try:
            descriptor = os.open(os.path.join(ctx.folder, "fifo"), os.O_WRONLY | os.O_NONBLOCK)
            os.close(descriptor)
        except OSError:
            pass
        os.unlink(os.path.join(ctx.folder, "fifo"))
        os.rmdir(ctx.folder)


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
        status, _, body = Http1Reader(sock).response(time.monotonic() + 10)
        body_reply_ok(ctx, status, body, "raw client")
    except (OSError, ValueError) as error:
        ctx.problem("no answer read after the body: %s (%s)" % (type(error).__name__, error))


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
        client = H2Client(ctx, [(SETTINGS_ENABLE_PUSH, 0), (SETTINGS_INITIAL_WINDOW_SIZE, LARGEST_WINDOW)],
                          LARGEST_WINDOW - 65535)
        if not client.handshake():
            ctx.problem("no SETTINGS from the service")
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
    reader = Http1Reader(sock)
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
        status = Http1Reader(sock).response(began + 15)[0]
        ctx.note("4 MiB chunked body: answered %d after %.2f s%s" % (
            status, time.monotonic() - began, " (sending stopped: %s)" % send_error[0] if send_error else ""))
        if status != 200 and not 400 <= status < 500:
            ctx.problem("answered %d" % status)
    except (OSError, ValueError) as error:
        ctx.problem("no answer to GET /ping with a 4 MiB chunked body within 15 s (%s)" % error)
    sender.join(5)


def stream_limit(ctx):
    client = H2Client(ctx, [(SETTINGS_ENABLE_PUSH, 0)])
    if not client.handshake():
        ctx.problem("no SETTINGS from the service")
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
    if held > CONNECTION_CAP + 16:
        ctx.problem("the service held %d connections at once: no cap at or below %d" % (held, CONNECTION_CAP))
    if busy > 0.5:
        ctx.problem("the service used %.0f%% of a processor while idle connections were held (spinning?)"
                    % (busy * 100))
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
    reader = Http1Reader(kept)
    kept.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    reader.response(time.monotonic() + 5)
    # Within its next request, so that it is not an idle connection the service may close to make room.
    kept.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    ctx.pings(False)
    sockets, pending = open_many(ctx, 200, 5)
    time.sleep(1.5)
    ctx.note("64 descriptors allowed; 200 connections opened (%d connected), the service then had %s open"
             % (len(sockets), fd_count(ctx.pid)))
    before = cpu_seconds(ctx.pid)
    time.sleep(2)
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


def flood_while_reading(make_batch, what):
    """A flood from a client that reads: sends batches for up to 5 s; the service must end the connection."""

    def attack(ctx):
        client = H2Client(ctx, [(SETTINGS_ENABLE_PUSH, 0)])
        if not client.handshake():
            ctx.problem("no SETTINGS from the service")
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


def rapid_reset_batch(number):
    frames = []
    for index in range(200):
        stream = 1 + 2 * (200 * number + index)
        frames.append(frame(HEADERS, END_HEADERS | END_STREAM, stream, request_block("GET", "/ping")))
        frames.append(frame(RST_STREAM, 0, stream, struct.pack(">I", CANCEL)))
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
        client = H2Client(ctx, [(SETTINGS_ENABLE_PUSH, 0)])
        if not client.handshake():
            ctx.problem("no SETTINGS from the service")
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
        return running, finals, [pid for pid, s in children if s != "Z"], [pid for pid, s in children if s == "Z"]

    def settled():
        running, finals, live, zombies = state()
        return len(finals) == 1 and running == finals and (ctx.windows or (live == finals and not zombies))

    wait_until(settled, 10, 0.1)
    running, finals, live, zombies = state()
    if ctx.windows:
        ctx.note("afterwards %d storm children run, %d of them the final one" % (len(running), len(finals)))
    else:
        ctx.note("afterwards the service has %d running children (%d carry the final argument) and %d zombies"
                 % (len(live), len(finals), len(zombies)))
    if not settled():
        ctx.problem("not exactly one child (the final one) is running: %d storm children, %d final%s" % (
            len(running), len(finals), "" if ctx.windows else ", %d running children, %d zombies" % (len(live),
                                                                                                      len(zombies))))


# --- Work that ends with its client, answers that readers share, idle connections -------------------------------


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


def legitimate_start_within(ctx, seconds, marker):
    """A start of the test child, retried while the service says it is busy: True once launched within seconds."""
    ctx.launches_child()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            status, _, body = post_start(ctx.child, marker, timeout=max(0.5, deadline - time.monotonic()))
        except (OSError, ValueError):
            return False
        if status == 200 and body == b"":
            http1("POST", "/stop", timeout=5)
            return True
        if status != 503:
            ctx.problem("the start after the attack was answered %d %r" % (status, body[:200]))
            return False
        time.sleep(0.2)
    return False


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
        if not legitimate_start_within(ctx, 5, "%s-after-slow-starts" % TAG):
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
        client = H2Client(ctx, [(SETTINGS_ENABLE_PUSH, 0)])
        if not client.handshake():
            ctx.problem("no SETTINGS from the service")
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
                frames.append(frame(RST_STREAM, 0, stream, struct.pack(">I", CANCEL)))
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
    if not legitimate_start_within(ctx, 5, "%s-after-resets" % TAG):
        ctx.problem("no start launched the child within 5 s after the resets")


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


def log_lines(timeout=10):
    status, _, body = http1("GET", "/logs", timeout=timeout)
    if status != 200:
        raise ValueError("GET /logs answered %d" % status)
    return body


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


# --- The table ------------------------------------------------------------------------------------------------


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


def windows_paths(name):
    def paths(_):
        return [name]

    return paths


ROWS = [
    Row("1", "concurrent starts of an endless file (/dev/zero) are refused at once",
        refused_quickly(endless_file), wine_last=2),
    Row("2", "concurrent starts of a FIFO nobody writes are refused at once", fifo_attack, prepare=make_fifo,
        wine=False),
    Row("3a", "http.client sends a 2 MiB start body whole, then reads the 400", oversized_body_http_client),
    Row("3b", "a raw client sends a 2 MiB start body whole after a pause, then reads the 400", oversized_body_raw),
    Row("4", "1000 HTTP/1.1 start bodies of 1 MiB left unfinished", unfinished_bodies_http1),
    Row("5", "10 h2c connections x 100 start streams of 1 MiB left unfinished", unfinished_bodies_h2),
    Row("6a", "2 connections x 400 pipelined GET /logs of a full log, never read", pipelined_logs_http1,
        prepare=fill_log),
    Row("6b", "h2c GET /logs streams of a full log with windows wide open, never read", logs_streams_h2,
        prepare=fill_log),
    Row("7", "POST /stop hidden behind Transfer-Encoding gzip / chunked, gzip / identity",
        smuggling(("gzip", "chunked, gzip", "identity")), prepare=smuggling_prepare),
    Row("8", "GET /ping with a 4 MiB chunked body", chunked_ping_body),
    Row("9", "110 concurrent h2c streams: 100 answered, the rest refused, no GOAWAY", stream_limit),
    Row("10", "500 request heads sent one byte a second", slow_heads),
    # Not under Wine: the Wine server, not the service's process, holds its sockets, so /proc/PID/fd cannot count
    # them, and it accepts too slowly for the service ever to reach a cap of 4096.
    Row("11", "more idle connections than the cap, then some closed", connection_cap, wine=False),
    Row("12", "descriptors exhausted (limit 64), a start on an open connection, recovery", descriptor_exhaustion,
        own_only=True, nofile=64),
    Row("13a", "h2c rapid reset: HEADERS then RST_STREAM, thousands", flood_while_reading(
        rapid_reset_batch, "200 HEADERS+RST_STREAM")),
    Row("13b", "h2c CONTINUATION frames without END_HEADERS, each with a field", flood_while_reading(
        continuation_batch(True), "200 CONTINUATION frames")),
    Row("13c", "h2c empty CONTINUATION frames without END_HEADERS", flood_while_reading(
        continuation_batch(False), "200 empty CONTINUATION frames")),
    Row("13d", "h2c PING flood from a client that never reads", flood_never_reading(
        frame(PING, 0, 0, b"floodpin"), "PING frames")),
    Row("13e", "h2c SETTINGS flood from a client that never reads", flood_never_reading(
        settings_frame([(SETTINGS_MAX_CONCURRENT_STREAMS, 100)]), "SETTINGS frames")),
    Row("14", "8 clients storm start/stop/logs for 10 s, then one start", storm),
    Row("15a", "GET /ping with a chunk extension that never ends", endless_chunk_framing(b"5;e=", b"a")),
    Row("15b", "GET /ping with a trailer field that never ends", endless_chunk_framing(b"0\r\nX-Trailer: ", b"a")),
    Row("15c", "GET /ping with a chunk size of zeros that never ends", endless_chunk_framing(b"", b"0")),
    Row("15d", "POST /stop hidden behind Transfer-Encoding chunked applied twice",
        smuggling(("chunked, chunked", "gzip, chunked, chunked", "chunked, gzip\r\nTransfer-Encoding: chunked")),
        prepare=smuggling_prepare),
    Row("18", "1100 clients (40 under Wine) start a 64 GiB sparse file with 900 KiB arguments, never read, then "
        "leave", slow_starts_left, prepare=make_sparse_file),
    Row("19", "40 h2c connections x rounds of 8 starts, each stream reset after its request", reset_starts_h2),
    Row("6c", "100 HTTP/1.1 connections x 4 GET /logs of a full log of long lines, never read", unread_logs_http1,
        prepare=fill_log),
    Row("6d", "40 h2c connections x 8 GET /logs of a full log of long lines, never read", unread_logs_h2,
        prepare=fill_log),
    Row("20", "1100 keep-alive connections idle after one ping; new clients are still served", idle_keep_alive,
        wine=False),
    Row("21", "300 start/stop cycles (60 under Wine) of a child whose grandchild keeps its standard error",
        grandchild_cycles),
    Row("22", "a child writes a 100 MiB line without a line feed", long_line),
    Row("23", "the journal and the service manager never read: pings served, SIGTERM ends it within 2 s",
        stalled_logs, wine=False, own_only=True, stalled_logs=True, stop_within=2.0),
    Row("W1", r"concurrent starts of \\.\pipe\ of a pipe nobody serves are refused at once", refused_quickly(
        windows_paths(r"\\.\pipe\quorvan-hostile-%d-nobody" % os.getpid())), linux=False),
    Row("W2", r"concurrent starts of \\.\NUL are refused at once", refused_quickly(windows_paths(r"\\.\NUL")),
        linux=False),
    Row("W3", "concurrent starts of CONIN$ are refused at once", refused_quickly(windows_paths("CONIN$")),
        linux=False, wine_last=1),
]


# --- Main -----------------------------------------------------------------------------------------------------


def enter_private_network():
    """As root, re-runs this script in a network namespace of its own with only a loopback interface."""
    if os.environ.get("QUORVAN_HOSTILE_IN_NETNS") or os.geteuid() != 0:
        return
    try:
        if subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL, timeout=10).returncode != 0:
            return
    except (OSError, subprocess.TimeoutExpired):
        return
    os.environ["QUORVAN_HOSTILE_IN_NETNS"] = "1"
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                          sys.executable, os.path.abspath(__file__)] + sys.argv[1:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--service", help="the service program to start for every row (the test build)")
    parser.add_argument("--external-pid", type=int, help="attack this running service instead")
    parser.add_argument("--child", help="the test child the service allows, as the service names it")
    parser.add_argument("--windows", action="store_true", help="the service is the Windows build under Wine")
    parser.add_argument("--rows", help="comma-separated row keys to run (default: all that apply)")
    parser.add_argument("--monitor", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--no-ping", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.monitor:
        monitor_main(arguments.monitor, not arguments.no_ping)
        return 0
    if bool(arguments.service) == bool(arguments.external_pid) or not arguments.child:
        parser.error("give --child and exactly one of --service and --external-pid")
    if arguments.service:
        enter_private_network()

    # The client needs thousands of descriptors for the connection rows.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # A ctest timeout or Ctrl-C still ends the service and its children (the finally blocks do it).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    rows = [row for row in ROWS if (row.wine if arguments.windows else row.linux)]
    if arguments.external_pid:
        rows = [row for row in rows if not row.own_only]
    if arguments.windows:
        rows.sort(key=lambda row: row.wine_last)
    if arguments.rows:
        wanted = arguments.rows.split(",")
        unknown = set(wanted) - {row.key for row in ROWS}
        if unknown:
            parser.error("unknown rows: %s" % ", ".join(sorted(unknown)))
        rows = [row for row in rows if row.key in wanted]
    if arguments.service and port_accepts():
        print("FAIL inputs: 127.0.0.1:%d is already taken; stop whatever holds it" % PORT)
        return 1
    where = ("own service %s" % arguments.service if arguments.service
             else "running service pid %d" % arguments.external_pid)
    print("hostile clients: %d rows against the %s%s; client descriptor limit %d" % (
        len(rows), where, " (private network namespace)" if os.environ.get("QUORVAN_HOSTILE_IN_NETNS") else "",
        hard), flush=True)
    began = time.monotonic()
    suite = Suite(arguments)
    failures = suite.run(rows)
    print("hostile clients: %d of %d rows passed in %.0f s" % (len(rows) - failures, len(rows),
                                                               time.monotonic() - began), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
