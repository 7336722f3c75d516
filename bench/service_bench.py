#!/usr/bin/env python3
"""Measures the running service against its baselines and prints one table of every goal (see bench/README.md).

Run by bench/all.sh, which builds the programs, runs bench/http.sh for the ping rows and passes its summary here.
Every service started here runs as a service manager runs it: with NOTIFY_SOCKET pointing at a datagram socket of
our own, and is only used after READY=1. Everything binds 127.0.0.1:47890, so run it in a private network namespace.

A missed goal is a result (exit 0); a measurement that goes wrong (an error answer, a lost line, a wrong digest, a
service that does not start) ends the run with status 1.
"""
import argparse
import contextlib
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from harness import PORT, http1, ports  # noqa: E402 (the library lives under tests/)
from harness.procfs import rss_kb, task_switches  # noqa: E402
from harness.service import Service  # noqa: E402

LINE_COUNT = 5_000_000
VERIFY_BYTES = 64 << 20
IDLE_SECONDS = 5


class Failure(Exception):
    pass


def numbered_line(number):
    return "line %010d xxxxxxxxxxxxxxxxxxxxxxx" % number


class Client(http1.Client):
    """One keep-alive HTTP/1.1 connection; expect() returns (body, seconds from send to last byte)."""

    def expect(self, method, path, body=None, want_body=None):
        try:
            status, _, answer, took = self.request(method, path, body.encode() if body is not None else b"")
        except OSError as error:
            raise Failure("%s %s: %s" % (method, path, error))
        answer = answer.decode("utf-8", "replace")
        if status != 200:
            raise Failure("%s %s answered %d: %s" % (method, path, status, answer[:300]))
        if want_body is not None and answer != want_body:
            raise Failure("%s %s answered %r, expected %r" % (method, path, answer[:300], want_body))
        return answer, took


@contextlib.contextmanager
def running(program):
    """The service started as systemd starts a Type=notify service, used after READY=1; stopped with SIGTERM, its
    stop control, which must end it with status 0. It gets a journal that takes its events, as systemd gives one:
    without it the service would offer its events' count again later, and wake for that."""
    if ports.accepts(PORT):
        raise Failure("127.0.0.1:%d is already in use; run in a private network namespace" % PORT)
    with tempfile.TemporaryDirectory(prefix="quorvan-bench-journal-") as folder, \
            socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as journal:
        journal.bind(os.path.join(folder, "socket"))
        environment = dict(os.environ, QUORVAN_JOURNAL_SOCKET=journal.getsockname())
        with Service([program], environment=environment) as service:
            problem = service.wait_ready(10, port=None)
            if problem:
                raise Failure("%s: %s" % (program, problem))
            yield service
            status = service.stop(10)
            if status is None:
                raise Failure("the service did not stop within 10 s of SIGTERM")
            if status != 0:
                raise Failure("the service exited with status %d" % status)


def baselines(binary, *arguments):
    """Runs the baselines program; its standard output is one figure (seconds) per round."""
    run = subprocess.run([binary] + [str(a) for a in arguments], capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        raise Failure("baseline %s failed: %s" % (arguments[0], run.stderr.strip()))
    return [float(line) for line in run.stdout.split()], run.stderr


def start_body(path, argument):
    return json.dumps({"path": path, "arg": argument})


def measure_start(args):
    """The start handler: POST /start round trip minus GET /ping round trip on the same connection. Each round
    also runs one baseline start, so that drift on the machine falls on both alike."""
    differences, plain = [], []
    with running(args.test_service):
        client = Client()
        body = start_body(args.child, "ignored")
        for round_number in range(args.start_rounds + 3):  # the first three warm up
            client.expect("POST", "/stop", want_body="")  # ends the previous child, unmeasured
            _, ping = client.expect("GET", "/ping")
            _, start = client.expect("POST", "/start", body, want_body="")
            if round_number >= 3:
                differences.append(start - ping)
                plain += baselines(args.baselines, "start", args.child, "ignored", 1)[0]
        client.expect("POST", "/stop", want_body="")
        client.close()
    return differences, plain


def measure_verification(args, folder):
    """Refusal of a large file: POST /start minus GET /ping, as bytes/s, against SHA-256 over the bytes in memory."""
    path = os.path.join(folder, "refused.bin")
    with open(path, "wb") as out:
        out.write(os.urandom(VERIFY_BYTES))
    digest = re.search(r"digest ([0-9a-f]{64})", baselines(args.baselines, "sha256", path, 1)[1]).group(1)
    rates, plain = [], []
    with running(args.service):
        client = Client()
        body = start_body(path, "")
        for round_number in range(args.verify_rounds + 1):  # the first one brings the file into the page cache
            _, ping = client.expect("GET", "/ping")
            answer, start = client.expect("POST", "/start", body)
            if digest not in answer:
                raise Failure("the refusal does not name the file's digest %s: %r" % (digest, answer[:300]))
            if round_number >= 1:
                rates.append(VERIFY_BYTES / (start - ping))
                plain += [VERIFY_BYTES / s for s in baselines(args.baselines, "sha256", path, 1)[0]]
        client.close()
    os.unlink(path)
    return rates, plain


def measure_capture(args):
    """From the start answer until GET /logs shows the last numbered line; then the log must end with exactly the
    last 100 numbered lines."""
    last = numbered_line(LINE_COUNT)
    expected_tail = [numbered_line(n) for n in range(LINE_COUNT - 99, LINE_COUNT + 1)]
    times, plain = [], []
    with running(args.test_service):
        client = Client()
        body = start_body(args.child, "lines:%d" % LINE_COUNT)
        for _ in range(args.capture_rounds):
            # A short run first, unmeasured, so the log no longer holds the last line of the previous round.
            client.expect("POST", "/stop", want_body="")
            client.expect("POST", "/start", start_body(args.child, "lines:100"), want_body="")
            while numbered_line(100) not in client.expect("GET", "/logs")[0]:
                time.sleep(0.001)
            if last in client.expect("GET", "/logs")[0]:
                raise Failure("the log still holds the last line of the previous round")
            client.expect("POST", "/stop", want_body="")
            client.expect("POST", "/start", body, want_body="")
            started = time.perf_counter()
            deadline = started + 120
            while True:
                time.sleep(0.001)
                log, _ = client.expect("GET", "/logs")
                if last in log:
                    times.append(time.perf_counter() - started)
                    break
                if time.perf_counter() > deadline:
                    raise Failure("the last line did not reach the log within 120 s")
            entries = [line for line in log.split("\n") if line]
            if entries[-100:] != expected_tail:
                missing = sorted(set(expected_tail) - set(entries))
                raise Failure("lines were lost or reordered in the log's last 100 entries (first missing: %s)"
                              % (missing[:1] or "none, but the order differs"))
            plain += baselines(args.baselines, "capture", args.child, LINE_COUNT, 1)[0]
        client.expect("POST", "/stop", want_body="")
        client.close()
    return times, plain


def measure_idle(args):
    """VmRSS after READY=1 and one answered ping; wake-ups (context switches of all threads) over 5 s idle,
    from 1 s after that ping, so the window holds the 5 s lingering time of the ping's closed connection."""
    resident, wakeups = [], []
    for _ in range(args.idle_rounds):
        with running(args.service) as service:
            client = Client()
            client.expect("GET", "/ping")
            client.close()
            time.sleep(1)
            resident_kb = rss_kb(service.pid)
            before = task_switches(service.pid)
            time.sleep(IDLE_SECONDS)
            wakeups.append(task_switches(service.pid) - before)
            resident.append(resident_kb / 1024.0)
    return resident, wakeups


def measure_ready(args):
    times, _ = baselines(args.baselines, "ready", args.service, args.ready_rounds)
    return times


def read_http_summary(path):
    rows = {}
    with open(path) as summary:
        for line in summary:
            proto, name, _round, rps, p99, cost = line.rstrip("\n").split("\t")
            rows.setdefault((proto, name), []).append((float(rps), float(p99), float(cost)))
    return rows


def spread(values, fmt):
    return (fmt + ".." + fmt) % (min(values), max(values)) if values else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the build folder (build/linux)")
    parser.add_argument("--http-summary", help="bench/http.sh --summary output; without it no ping rows")
    parser.add_argument("--start-rounds", type=int, default=50)
    parser.add_argument("--verify-rounds", type=int, default=9)
    parser.add_argument("--capture-rounds", type=int, default=3)
    parser.add_argument("--idle-rounds", type=int, default=2)
    parser.add_argument("--ready-rounds", type=int, default=20)
    parser.add_argument("--only", help="comma-separated: start,verify,capture,idle,ready (default all)")
    args = parser.parse_args()
    args.service = os.path.join(args.build, "quorvan-helper")
    args.test_service = os.path.join(args.build, "quorvan-helper-for-tests")
    args.child = os.path.join(args.build, "quorvan-test-child")
    args.baselines = os.path.join(args.build, "quorvan-bench-baselines")
    for program in (args.service, args.test_service, args.child, args.baselines):
        if not os.access(program, os.X_OK):
            raise Failure("not built: %s" % program)
    wanted = set((args.only or "start,verify,capture,idle,ready").split(","))

    # path, ours, baseline, comparison, goal, met, ours min..max, baseline min..max
    table = []
    med = statistics.median

    def row(path, ours, baseline, comparison, goal, met, ours_spread, baseline_spread):
        verdict = "-" if met is None else "met" if met else "NOT met"  # None: a comparison, not a goal
        table.append([path, ours, baseline, comparison, goal, verdict, ours_spread, baseline_spread])

    if args.http_summary:
        rows = read_http_summary(args.http_summary)
        # The goals are the service's CPU time per request against its peers' and the epoll floor's: with the load
        # generator on processors of its own, req/s is set by the load generator and is shown as a comparison.
        for proto, goal, peer_names in (("http/1.1", 0.9, ("nginx", "h2o")), ("h2c", 0.6, ("h2o",))):
            ours = [s[2] for s in rows[(proto, "quorvan")]]
            peers = {n: [s[2] for s in rows[(proto, n)]] for n in peer_names if (proto, n) in rows}
            best = min(peers, key=lambda n: med(peers[n]))
            ratio = med(ours) / med(peers[best])
            row("GET /ping %s CPU us/req" % proto, "%.2f" % med(ours), "%.2f %s" % (med(peers[best]), best),
                "x%.3f" % ratio, "<= x%.1f" % goal, ratio <= goal, spread(ours, "%.2f"), spread(peers[best], "%.2f"))
            if (proto, "floor") in rows:
                # The least an epoll server with the service's threads does per request (bench/floor_server.cpp).
                floor = [s[2] for s in rows[(proto, "floor")]]
                ratio = med(ours) / med(floor)
                row("GET /ping %s CPU us/req vs epoll floor" % proto, "%.2f" % med(ours), "%.2f floor" % med(floor),
                    "x%.3f" % ratio, "<= x1.0", ratio <= 1.0, spread(ours, "%.2f"), spread(floor, "%.2f"))
            ours = [s[0] for s in rows[(proto, "quorvan")]]
            peers = {n: [s[0] for s in rows[(proto, n)]] for n in peer_names if (proto, n) in rows}
            fastest = max(peers, key=lambda n: med(peers[n]))
            row("GET /ping %s req/s" % proto, "%.0f" % med(ours), "%.0f %s" % (med(peers[fastest]), fastest),
                "x%.3f" % (med(ours) / med(peers[fastest])), "(comparison)", None, spread(ours, "%.0f"),
                spread(peers[fastest], "%.0f"))
            if (proto, "quorvan-epoll") in rows:
                # The same service on its fallback: what io_uring gives.
                epoll = [s[2] for s in rows[(proto, "quorvan-epoll")]]
                ours_cost = [s[2] for s in rows[(proto, "quorvan")]]
                ratio = med(ours_cost) / med(epoll)
                row("GET /ping %s CPU us/req io_uring vs epoll" % proto, "%.2f" % med(ours_cost),
                    "%.2f epoll" % med(epoll), "x%.3f" % ratio, "(comparison)", None, spread(ours_cost, "%.2f"),
                    spread(epoll, "%.2f"))
        for proto in ("http/1.1", "h2c"):
            ours = [s[1] for s in rows[(proto, "quorvan")]]
            peers = {n: [s[1] for s in rows[(proto, n)]] for n in ("nginx", "h2o") if (proto, n) in rows}
            best = min(peers, key=lambda n: med(peers[n]))
            difference = med(ours) - med(peers[best])
            row("GET /ping %s p99 ms" % proto, "%.2f" % med(ours), "%.2f %s" % (med(peers[best]), best),
                "%+.2f ms" % difference, "<= best peer", difference <= 0, spread(ours, "%.2f"),
                spread(peers[best], "%.2f"))

    with tempfile.TemporaryDirectory(prefix="quorvan-bench-") as folder:
        if "start" in wanted:
            print("== start: %d rounds" % args.start_rounds, flush=True)
            ours, plain = measure_start(args)
            difference = (med(ours) - med(plain)) * 1000
            row("start handler ms", "%.3f" % (med(ours) * 1000), "%.3f sha256+spawn" % (med(plain) * 1000),
                "%+.3f ms" % difference, "<= +0.100 ms", difference <= 0.1,
                spread([t * 1000 for t in ours], "%.3f"), spread([t * 1000 for t in plain], "%.3f"))
        if "verify" in wanted:
            print("== verification of a refused 64 MiB file: %d rounds" % args.verify_rounds, flush=True)
            ours, plain = measure_verification(args, folder)
            ratio = med(ours) / med(plain)
            row("refused-file verification MB/s", "%.0f" % (med(ours) / 1e6), "%.0f sha256 mem" % (med(plain) / 1e6),
                "x%.3f" % ratio, ">= x0.95", ratio >= 0.95, spread([r / 1e6 for r in ours], "%.0f"),
                spread([r / 1e6 for r in plain], "%.0f"))
        if "capture" in wanted:
            print("== capture of %d lines: %d rounds" % (LINE_COUNT, args.capture_rounds), flush=True)
            ours, plain = measure_capture(args)
            ours_rate = [LINE_COUNT / t / 1e6 for t in ours]
            plain_rate = [LINE_COUNT / t / 1e6 for t in plain]
            ratio = med(ours_rate) / med(plain_rate)
            row("capture 5M x 40 B, M lines/s", "%.2f" % med(ours_rate), "%.2f read+discard" % med(plain_rate),
                "x%.3f" % ratio, ">= x0.8, none lost", ratio >= 0.8, spread(ours_rate, "%.2f"),
                spread(plain_rate, "%.2f"))
        if "idle" in wanted:
            print("== idle memory and wake-ups: %d rounds of %d s" % (args.idle_rounds, IDLE_SECONDS), flush=True)
            resident, wakeups = measure_idle(args)
            row("idle VmRSS MiB", "%.2f" % med(resident), "-", "-", "<= 4.00", med(resident) <= 4.0,
                spread(resident, "%.2f"), "")
            row("idle wake-ups in %d s" % IDLE_SECONDS, "%d" % max(wakeups), "-", "-", "0", max(wakeups) == 0,
                spread(wakeups, "%d"), "")
        if "ready" in wanted:
            print("== exec to READY=1: %d rounds" % args.ready_rounds, flush=True)
            times = [t * 1000 for t in measure_ready(args)]
            row("exec to READY=1 ms", "%.2f" % med(times), "-", "-", "<= 5.00", med(times) <= 5.0,
                spread(times, "%.2f"), "")

    header = ["path", "ours", "baseline", "ours vs baseline", "goal", "result", "ours min..max", "baseline min..max"]
    widths = [max(len(r[i]) for r in [header] + table) for i in range(len(header))]
    print()
    print("== results (medians; min..max over the rounds)")
    for r in [header] + table:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    goals = [r for r in table if r[5] != "-"]
    missed = [r[0] for r in goals if r[5] != "met"]
    print()
    print("%d of %d goals met%s" % (len(goals) - len(missed), len(goals),
                                   "; not met: " + ", ".join(missed) if missed else ""))


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("service_bench.py: FAILED: %s" % failure, file=sys.stderr)
        sys.exit(1)
