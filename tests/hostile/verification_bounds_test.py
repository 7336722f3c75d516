"""Hostile clients and what a start reads: files that never end (a sparse file of 4 EiB, 1 TiB under Wine; a /proc
file whose size says 0), large files of another size than the allowed program, and a filesystem that never answers
(FUSE). Clients keep starting them while one legitimate client starts the test child, retrying on 503 as
Retry-After says: it must be launched within 5 s. The file that never answers is answered as not read within the
service's bound; so is the allowed program's own bytes from a filesystem that answers all but an access check, and
neither the stop nor the start after it waits for the thread the kernel keeps. A stop frees the port at once although
a thread of the ending service stays in the kernel."""

import json
import os
import signal
import tempfile
import threading
import time

import pytest

from clients import ACCESS_HUNG, QUICK_ANSWER, TAG, http1, hung, own_row, post_start, refusal_text, row, timed
from harness import PORT
from harness.fuse import waits_on_fuse
from harness.ports import bindable
from harness.procfs import processes_carrying, wait_until

LAUNCH_WITHIN = 5.0  # a legitimate start is launched within this, whatever the others start
STALL_BOUND = 3.0  # the service's bound on a call into a file (Limits::verification_stall_timeout)
STOP_WITHIN = 1.0  # a stop is answered within this, whatever a start before it waits for
ENDLESS_SIZE = 4 << 60  # 4 EiB: tmpfs takes a sparse file this large
WINE_ENDLESS_SIZE = 1 << 40  # 1 TiB: enough to hash for minutes
LARGE_SIZE = 256 << 20  # within the bound on what a start reads, but not the allowed program's size
REFUSAL_START = b"The SHA256 hash of the program requesting execution is: "


def sparse_file(folder, name, size):
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        out.truncate(size)
    return path


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def legitimate_start(ctx, marker, results):
    """Starts the test child, retrying on 503 after its Retry-After; records how long until it was launched."""
    began = time.monotonic()
    attempts = 0
    while time.monotonic() - began < LAUNCH_WITHIN + 5:
        attempts += 1
        try:
            status, fields, body = post_start(ctx.child, marker, timeout=LAUNCH_WITHIN + 5, ctx=ctx)
        except (OSError, ValueError) as error:
            results["problem"] = "the legitimate start failed: %s: %s" % (type(error).__name__, error)
            return
        if status == 503:
            time.sleep(float(dict(fields).get("retry-after", "1")))
            continue
        if body != b"":
            results["problem"] = "the legitimate start was answered %d %r" % (status, body[:200])
            return
        results["took"] = time.monotonic() - began
        results["attempts"] = attempts
        return
    results["problem"] = "the legitimate start was not launched within %.0f s" % (LAUNCH_WITHIN + 5)


def legitimate_start_beside(ctx, others, after, marker, join_within):
    """Starts the other clients' threads and, `after` seconds later, the legitimate start; then waits up to
    join_within seconds for each of the others. The legitimate start's results, for judge_legitimate."""
    for other in others:
        other.start()
    time.sleep(after)
    results = {}
    legitimate_start(ctx, marker, results)
    for other in others:
        other.join(join_within)
    return results


def judge_legitimate(ctx, results, marker):
    if "problem" in results:
        ctx.problem(results["problem"])
        return
    ctx.note("the test child launched after %.2f s (%d attempts)" % (results["took"], results["attempts"]))
    if results["took"] > LAUNCH_WITHIN:
        ctx.problem("the legitimate start was launched only after %.2f s" % results["took"])
    if not wait_until(lambda: processes_carrying(marker.encode()), 10):
        ctx.problem("the test child did not show up within 10 s")


def keep_starting(ctx, path, until, counts, lock):
    """Starts `path` again and again until `until`, as a client that retries whatever it is answered."""
    expected = refusal_text(ctx.digest)
    while time.monotonic() < until:
        began = time.monotonic()
        try:
            status, _, body = post_start(path, "", timeout=10, ctx=ctx)
        except (OSError, ValueError) as error:
            with lock:
                counts["failed"] += 1
                counts.setdefault("first failure", "%s: %s: %s" % (path, type(error).__name__, error))
            continue
        took = time.monotonic() - began
        with lock:
            counts["slowest"] = max(counts["slowest"], took)
            if status == 503:
                counts["busy"] += 1
            elif status == 200 and body.startswith(REFUSAL_START):
                counts["refused"] += 1
                if body == expected:
                    counts["unread"] += 1
            else:
                counts["failed"] += 1
                counts.setdefault("first failure", "%s: answered %d %r" % (path, status, body[:120]))
        if status == 503:
            time.sleep(0.05)


def endless_files(ctx):
    ctx.launches_child()
    folder = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    folder = tempfile.mkdtemp(prefix="quorvan-hostile-endless-", dir=folder)
    try:
        endless = sparse_file(folder, "endless", WINE_ENDLESS_SIZE if ctx.windows else ENDLESS_SIZE)
        large = sparse_file(folder, "large", LARGE_SIZE)
        paths = [endless, large]
        if not ctx.windows:
            # Its size says 0, and it yields megabytes: the kernel's symbol table.
            paths.append("/proc/kallsyms")
        if ctx.windows:
            paths = [wine_path(path) for path in paths]
        counts = {"busy": 0, "refused": 0, "unread": 0, "failed": 0, "slowest": 0.0}
        lock = threading.Lock()
        until = time.monotonic() + 8
        # Two clients for each file that never ends, one for the large one, all retrying at once.
        clients = [threading.Thread(target=keep_starting, args=(ctx, path, until, counts, lock), daemon=True)
                   for path in paths for _ in range(1 if path.endswith("large") else 2)]
        marker = "%s-after-endless" % TAG
        results = legitimate_start_beside(ctx, clients, 1, marker, 15)
        ctx.note("%d refused (%d unread), %d busy, %d failed, slowest answer %.2f s" % (
            counts["refused"], counts["unread"], counts["busy"], counts["failed"], counts["slowest"]))
        judge_legitimate(ctx, results, marker)
        if counts["failed"]:
            ctx.problem("%d starts failed, first: %s" % (counts["failed"], counts["first failure"]))
        if counts["unread"] == 0:
            ctx.problem("no start of a file that never ends was refused as not read")
        if counts["slowest"] > QUICK_ANSWER:
            ctx.problem("a start was answered only after %.2f s" % counts["slowest"])
    finally:
        for name in ("endless", "large"):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass
        os.rmdir(folder)


def unanswering_filesystem(ctx):
    ctx.launches_child()
    path = os.path.join(hung["filesystem"].folder, "program")
    expected = refusal_text(ctx.digest)
    answers = []

    def start_hung():
        began = time.monotonic()
        try:
            status, _, body = post_start(path, "", timeout=STALL_BOUND + 5, ctx=ctx)
            answers.append((time.monotonic() - began, status, body))
        except (OSError, ValueError) as error:
            answers.append((None, None, "%s: %s" % (type(error).__name__, error)))

    # Two at once, so that both start threads are held.
    starts = [threading.Thread(target=start_hung, daemon=True) for _ in range(2)]
    marker = "%s-beside-fuse" % TAG
    results = legitimate_start_beside(ctx, starts, 0.3, marker, STALL_BOUND + 6)
    for took, status, body in answers:
        if took is None:
            ctx.problem("the start on FUSE was not answered: %s" % body)
        elif body != expected:
            ctx.problem("the start on FUSE was answered %d %r" % (status, body[:200]))
        elif took > STALL_BOUND + 1.5:
            ctx.problem("the start on FUSE was answered after %.2f s" % took)
        else:
            ctx.note("the start on FUSE was refused unread after %.2f s" % took)
    if len(answers) < len(starts):
        ctx.problem("%d starts on FUSE unanswered" % (len(starts) - len(answers)))
    judge_legitimate(ctx, results, marker)
    # The threads the kernel keeps return once the connection is aborted; then the service is back at its baseline.
    hung["filesystem"].release()


def unanswered_access_check(ctx):
    """The test child's bytes, mode 0755, from a FUSE mount that answers its open, reads and stats but never whether
    it may run: the start is refused unread within the bound, as a call that does not return; the service waits for
    that thread no more, so a stop right after it is answered at once and the test child then launches."""
    ctx.launches_child()
    filesystem = hung["filesystem"]
    try:
        took, status, _, body = timed(lambda: post_start(filesystem.path, "", timeout=STALL_BOUND + 5, ctx=ctx))
        if body != refusal_text(ctx.digest):
            ctx.problem("the start on FUSE was answered %d %r" % (status, body[:200]))
        elif took > STALL_BOUND + 1.5:
            ctx.problem("the start on FUSE was answered after %.2f s" % took)
        else:
            ctx.note("the start on FUSE was refused unread after %.2f s (opcodes the filesystem left unanswered: %s)"
                     % (took, sorted(set(filesystem.unanswered))))
    except (OSError, ValueError) as error:
        ctx.problem("the start on FUSE was not answered: %s: %s" % (type(error).__name__, error))
    try:
        took, status, _, body = timed(lambda: http1("POST", "/stop", timeout=STOP_WITHIN + 4, ctx=ctx))
        if (status, body) != (200, b""):
            ctx.problem("the stop after it was answered %d %r" % (status, body[:200]))
        elif took > STOP_WITHIN:
            ctx.problem("the stop after it was answered only after %.2f s" % took)
        else:
            ctx.note("the stop after it was answered after %.3f s" % took)
    except (OSError, ValueError) as error:
        ctx.problem("the stop after it was not answered: %s: %s" % (type(error).__name__, error))
    marker = "%s-after-access" % TAG
    try:
        took, status, _, body = timed(lambda: post_start(ctx.child, marker, timeout=LAUNCH_WITHIN + 5, ctx=ctx))
        if body != b"":
            ctx.problem("the start of the test child after it was answered %d %r" % (status, body[:200]))
        else:
            ctx.note("the test child launched after %.2f s" % took)
            expect_running(ctx, marker)
    except (OSError, ValueError) as error:
        ctx.problem("the start of the test child after it was not answered: %s: %s" % (type(error).__name__, error))
    # The thread the kernel keeps returns once the connection is aborted; then the service is back at its baseline.
    filesystem.release()


def expect_running(ctx, marker):
    """The child carrying marker shows up, and GET /status names it as running."""
    pids = wait_until(lambda: processes_carrying(marker.encode()), 10)
    if not pids:
        ctx.problem("the test child did not show up within 10 s")
        return
    status, _, body = http1("GET", "/status", timeout=5, ctx=ctx)
    child = json.loads(body)["child"] if status == 200 else None
    if not child or child.get("state") != "running" or child.get("pid") not in pids:
        ctx.problem("GET /status was answered %d %r, not the running child %s" % (status, body[:300], pids))


ROWS = [
    row("V1", "clients keep starting files that never end (a 4 EiB sparse file, /proc/kallsyms) and a large one; "
              "the test child still launches within 5 s", endless_files),
    row("V2", "a start on a FUSE mount that never answers is refused unread within the bound; the test child still "
              "launches within 5 s", unanswering_filesystem, wine=False, hung_mount=True),
    row("V4", "a start of the allowed program's bytes on a FUSE mount that never answers an access check is refused "
              "unread within the bound; a stop after it is answered within 1 s, and the test child then launches",
        unanswered_access_check, wine=False, hung_mount=ACCESS_HUNG),
]


@pytest.mark.parametrize("attack", ROWS)
def test_row(attack, hostile_row):
    hostile_row(attack)


@own_row("V3", "SIGTERM while a thread waits on a FUSE mount that never answers frees the port at once", wine=False)
def test_a_stop_frees_the_port_while_a_thread_is_kept_in_the_kernel(own_runs, hung_mount):
    """The ending service cannot finish exiting until its thread returns, but its port is free at once and the next
    instance binds it."""
    first = own_runs("the service")
    threading.Thread(target=lambda: post_start(os.path.join(hung_mount.folder, "program"), "",
                                               timeout=STALL_BOUND + 5), daemon=True).start()
    assert wait_until(lambda: waits_on_fuse(first.pid), 5), "no thread of the service waits on FUSE"
    first.process.send_signal(signal.SIGTERM)
    began = time.monotonic()
    freed = wait_until(bindable, 2, 0.005)
    took = time.monotonic() - began
    assert freed, "127.0.0.1:%d is still held 2 s after SIGTERM" % PORT
    still_ending = first.process.poll() is None
    own_runs("the next instance")
    print("\nV3   port free %.3f s after SIGTERM (the first service %s); the next instance is ready"
          % (took, "still ending" if still_ending else "ended"))
