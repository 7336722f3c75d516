"""Hostile children: a child the system keeps in the kernel, where even SIGKILL waits for an answer (a lookup on a
FUSE mount that never answers). No request waits for it without end: a stop is answered within 2 s while the child
stays recorded as ending, a start meanwhile is answered 503 at once, and once the filesystem answers the child ends
and the next start launches. A service started after one that left such a child running behaves the same with the
child its record names."""

import json
import os
import threading
import time

import pytest

from clients import TAG, http1, hung, own_row, post_start, row, timed
from harness.fuse import waits_on_fuse
from harness.procfs import processes_carrying, stat_fields, wait_until

STOP_WITHIN = 2.0  # a stop is answered within this, whatever the child does
BUSY_WITHIN = 1.0  # a start while the earlier child is still ending is answered 503 within this
LAUNCH_WITHIN = 5.0  # once the child can end, a start retried on 503 launches within this

def kept_child(folder, marker):
    """The test child's argument that looks a name up on the hung mount, and waits there."""
    return "stat:%s" % os.path.join(folder, marker)


def launch_kept_child(check, child, folder, marker):
    """Starts a child that waits on the mount; its pid once it waits there, or None (a problem noted)."""
    status, _, body = post_start(child, kept_child(folder, marker), timeout=10)
    if body != b"":
        check("the start of the child was answered %d %r" % (status, body[:200]))
        return None
    pids = wait_until(lambda: [pid for pid in processes_carrying(marker.encode()) if waits_on_fuse(pid)], 5)
    if len(pids) != 1:
        check("the child did not come to wait on the mount within 5 s")
        return None
    return pids[0]


def launch_kept_row_child(ctx, marker):
    """A row's child kept on the row's mount: (the mount, the child's pid), or None (a problem noted)."""
    ctx.launches_child()
    filesystem = hung["filesystem"]
    pid = launch_kept_child(ctx.problem, ctx.child, filesystem.folder, marker)
    return None if pid is None else (filesystem, pid)


def release_kept_row_child(ctx, filesystem, marker):
    """Lets the mount answer; the kept child must then end within 5 s."""
    filesystem.release()
    if not wait_until(lambda: not processes_carrying(marker.encode()), 5):
        ctx.problem("the child did not end within 5 s of the filesystem answering")


def in_uninterruptible_wait(pid):
    fields = stat_fields(pid)
    return fields is not None and fields[0] == "D"


def expect_stop_answered(check, what):
    took, status, _, body = timed(lambda: http1("POST", "/stop", timeout=STOP_WITHIN + 10))
    if (status, body) != (200, b""):
        check("%s was answered %d %r" % (what, status, body[:200]))
    elif took > STOP_WITHIN:
        check("%s was answered only after %.2f s" % (what, took))
    return took


def expect_busy_start(check, child, what, within):
    took, status, fields, body = timed(lambda: post_start(child, "%s-refused" % TAG, timeout=within + 10))
    if status != 503 or fields.get("retry-after") != "1":
        check("%s was answered %d %r, not busy" % (what, status, body[:200]))
    elif took > within:
        check("%s was answered only after %.2f s" % (what, took))
    return took


def start_once_it_can_end(check, child, marker):
    """A start retried on 503 after the filesystem answers: the seconds until it launched, or None."""
    began = time.monotonic()
    while time.monotonic() - began < LAUNCH_WITHIN:
        status, fields, body = post_start(child, marker, timeout=10)
        if (status, body) == (200, b""):
            return time.monotonic() - began
        if status != 503:
            check("a start after the filesystem answered was answered %d %r" % (status, body[:200]))
            return None
        time.sleep(0.1)
    check("no start launched within %.0f s of the filesystem answering" % LAUNCH_WITHIN)
    return None


def stop_of_a_kept_child(ctx):
    marker = "%s-kept" % TAG
    kept = launch_kept_row_child(ctx, marker)
    if kept is None:
        return
    filesystem, pid = kept
    first = expect_stop_answered(ctx.problem, "the stop of a child the system keeps")
    if not in_uninterruptible_wait(pid):
        ctx.problem("the child is not kept in the kernel after the stop (its state is %s)" % stat_fields(pid)[:1])
    busy = expect_busy_start(ctx.problem, ctx.child, "a start while the child is ending", BUSY_WITHIN)
    again = expect_stop_answered(ctx.problem, "a second stop")
    ctx.note("stop answered after %.2f s while the child stays in the kernel, a start 503 after %.3f s, the next "
             "stop after %.3f s" % (first, busy, again))
    release_kept_row_child(ctx, filesystem, marker)
    after = "%s-after-kept" % TAG
    took = start_once_it_can_end(ctx.problem, ctx.child, after)
    if took is not None:
        ctx.note("a start launched %.2f s after the filesystem answered" % took)
        expect_stop_answered(ctx.problem, "the stop of the next child")
        if not wait_until(lambda: not processes_carrying(after.encode()), 2):
            ctx.problem("the next child still runs 2 s after its stop")


STATUS_WITHIN = 0.25  # GET /status is answered within this while a start or stop waits for the child


def status_of(ctx, what):
    """GET /status, timed: (seconds, the document's child) or None (a problem noted)."""
    took, status, fields, body = timed(lambda: http1("GET", "/status", timeout=STATUS_WITHIN + 10))
    if status != 200 or fields.get("content-type") != "application/json":
        ctx.problem("%s was answered %d %r" % (what, status, body[:200]))
        return None
    if took > STATUS_WITHIN:
        ctx.problem("%s was answered only after %.3f s" % (what, took))
    return took, json.loads(body)["child"]


def status_while_a_kept_child_ends(ctx, request):
    """A child the system keeps: while a start or a stop holds the child's lock, waiting for it to end, GET /status
    is answered at once from the supervisor's snapshot, and names the child as ending."""
    marker = "%s-kept-status" % TAG
    kept = launch_kept_row_child(ctx, marker)
    if kept is None:
        return
    filesystem, pid = kept
    seen = status_of(ctx, "the status of a running child")
    if seen is not None and (seen[1] or {}).get("pid") != pid:
        ctx.problem("the status names %r, not the child %d" % (seen[1], pid))
    answered = []
    waiting = threading.Thread(target=lambda: answered.append(timed(request)))
    waiting.start()
    time.sleep(0.2)  # the request now waits for the child's end, holding the child's lock
    seen = status_of(ctx, "the status while the child is ending")
    waiting.join(STOP_WITHIN + 10)
    if seen is not None:
        child = seen[1] or {}
        if child.get("pid") != pid or child.get("state") != "ending":
            ctx.problem("the status while the child is ending is %r" % child)
        ctx.note("status answered after %.3f s while a request waited %s for the kept child" % (
            seen[0], "%.2f s" % answered[0][0] if answered else "on"))
    release_kept_row_child(ctx, filesystem, marker)
    expect_stop_answered(ctx.problem, "the last stop")


def status_while_a_stop_waits(ctx):
    status_while_a_kept_child_ends(ctx, lambda: http1("POST", "/stop", timeout=STOP_WITHIN + 10))


def status_while_a_start_waits(ctx):
    status_while_a_kept_child_ends(ctx, lambda: post_start(ctx.child, "%s-next" % TAG, timeout=STOP_WITHIN + 10))


ROWS = [
    row("K3", "GET /status is answered within 0.25 s, the child ending, while a stop waits for a kept child",
        status_while_a_stop_waits, wine=False, hung_mount=True),
    row("K4", "GET /status is answered within 0.25 s, the child ending, while a start waits for the kept child it "
              "ends", status_while_a_start_waits, wine=False, hung_mount=True),
    row("K1", "a child kept in the kernel by a FUSE lookup: its stop is answered within 2 s, a start meanwhile 503 "
              "at once; once the filesystem answers, the next start launches", stop_of_a_kept_child, wine=False,
        hung_mount=True),
]


@pytest.mark.parametrize("attack", ROWS)
def test_row(attack, hostile_row):
    hostile_row(attack)


@own_row("K2", "after a restart, the earlier run's child kept in the kernel holds no start or stop of the new run",
         wine=False)
def test_the_next_run_waits_for_no_kept_child_of_the_earlier_one(own_runs, hung_mount, pytestconfig, tmp_path):
    """The first run leaves a child waiting on the mount; the next run, given the same runtime directory, tells it to
    end at its first start (where it stays, in the kernel) and answers that start 503 within the wait, and every
    start and stop after it at once, until the filesystem answers."""
    child = pytestconfig.getoption("child")
    environment = dict(os.environ, RUNTIME_DIRECTORY=str(tmp_path))
    problems = []
    marker = "%s-kept-earlier" % TAG
    first = own_runs("the first run", environment)
    pid = launch_kept_child(problems.append, child, hung_mount.folder, marker)
    assert pid is not None, problems
    assert first.stop(5) == 0, "the first run did not end with status 0"
    own_runs("the next run", environment)
    told = expect_busy_start(problems.append, child, "the next run's first start", STOP_WITHIN)
    if not in_uninterruptible_wait(pid):
        problems.append("the earlier child is not kept in the kernel (its state is %s)" % stat_fields(pid)[:1])
    busy = expect_busy_start(problems.append, child, "the next run's second start", BUSY_WITHIN)
    stop = expect_stop_answered(problems.append, "the next run's stop")
    hung_mount.release()
    assert wait_until(lambda: not processes_carrying(marker.encode()), 5), "the earlier child did not end"
    after = "%s-after-restart" % TAG
    took = start_once_it_can_end(problems.append, child, after)
    if took is not None and not (tmp_path / "child").exists():
        problems.append("the new child is not recorded")
    expect_stop_answered(problems.append, "the stop of the new child")
    print("\nK2   the next run's first start 503 after %.2f s, the next 503 after %.3f s, a stop after %.3f s; "
          "a start launched %s after the filesystem answered" % (
              told, busy, stop, "never" if took is None else "%.2f s" % took))
    assert not problems, "; ".join(problems)
