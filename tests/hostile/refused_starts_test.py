"""Hostile clients: concurrent starts of files that are no program (an endless file, a FIFO nobody writes, and under
Wine the device names of pipes, NUL and the console) must each be refused at once with the empty digest."""

import os
import tempfile
import threading
import time

import pytest

from clients import QUICK_ANSWER, concurrency, post_start, refusal_text, row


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


def windows_paths(name):
    def paths(_):
        return [name]

    return paths


ROWS = [
    row("1", "concurrent starts of an endless file (/dev/zero) are refused at once",
        refused_quickly(endless_file), wine_last=2),
    row("2", "concurrent starts of a FIFO nobody writes are refused at once", fifo_attack, prepare=make_fifo,
        wine=False),
    row("W1", r"concurrent starts of \\.\pipe\ of a pipe nobody serves are refused at once", refused_quickly(
        windows_paths(r"\\.\pipe\quorvan-hostile-%d-nobody" % os.getpid())), linux=False),
    row("W2", r"concurrent starts of \\.\NUL are refused at once", refused_quickly(windows_paths(r"\\.\NUL")),
        linux=False),
    row("W3", "concurrent starts of CONIN$ are refused at once", refused_quickly(windows_paths("CONIN$")),
        linux=False, wine_last=1),
]


@pytest.mark.parametrize("attack", ROWS)
def test_row(attack, hostile_row):
    hostile_row(attack)
