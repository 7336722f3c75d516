"""The hostile clients of tests/hostile, the rows that apply under Wine, against the service started once more: the
checks before left it stopped, and a row that wedges a faulty service cannot disturb them. Each row is a test here
(`-k 3a` picks row 3a, and 13a too: -k matches substrings); watch.watch_row measures the service's Linux process
(memory growth, threads, descriptors) while it runs and judges it, as the hostile suite does against a running
service (--external-pid with --windows)."""

import glob
import importlib.util
import inspect
import os
import sys

import pytest

import winelib
from harness.procfs import alive
from winelib import ROOT, SERVICE

HOSTILE = os.path.join(ROOT, "tests", "hostile")
sys.path.insert(0, HOSTILE)
import watch  # noqa: E402  (tests/hostile)


def hostile_options(row):
    return next(mark for mark in row.marks if mark.name == "hostile").kwargs


def runs_under_wine(row):
    """A row for a shared service under Wine: not one for Linux only, nor one that needs a service of its own."""
    options = hostile_options(row)
    return options.get("wine", True) and not options.get("own_only") and not options.get("default_build")


def hostile_tables():
    """The rows of tests/hostile that run under Wine against a shared service, and those among them whose test asks
    for more than the attack and the hostile_row fixture, or that ask that fixture for a FUSE mount (which this module
    cannot give): (rows, left out). A row is a pytest.param of a table parametrizing `attack`."""
    rows, left_out = [], []
    for path in sorted(glob.glob(os.path.join(HOSTILE, "*_test.py"))):
        name = "hostile_" + os.path.splitext(os.path.basename(path))[0]
        source = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(source)
        source.loader.exec_module(module)
        for _, function in inspect.getmembers(module, inspect.isfunction):
            for mark in getattr(function, "pytestmark", []):
                if mark.name != "parametrize" or mark.args[0] != "attack":
                    continue
                plain = set(inspect.signature(function).parameters) == {"attack", "hostile_row"}
                for row in (row for row in mark.args[1] if runs_under_wine(row)):
                    if plain and not hostile_options(row).get("hung_mount"):
                        rows.append(row)
                    else:
                        left_out.append("%s (%s.%s)" % (row.id, name, function.__name__))
    # The order the hostile suite runs them in under Wine: rows that may leave the service wedged run later.
    order = {id(row): number for number, row in enumerate(rows)}
    rows.sort(key=lambda row: (hostile_options(row).get("wine_last", 0), order[id(row)]))
    return rows, left_out


ROWS, LEFT_OUT = hostile_tables()


def test_every_row_for_wine_runs_here():
    """A row of tests/hostile meant for Wine that this module cannot run would otherwise pass unnoticed."""
    assert ROWS, "no row of tests/hostile runs under Wine"
    assert not LEFT_OUT, "rows for Wine whose test needs fixtures this module lacks: %s" % ", ".join(LEFT_OUT)


class Target:
    """The service under Wine, as watch.watch_row sees it: already running, only measured, shared by the rows."""

    def __init__(self, pid, child):
        self.pid, self.child, self.windows, self.service, self.shared = pid, child, True, None, True

    def running(self):
        return alive(self.pid)


@pytest.fixture(scope="module")
def hostile_target(e2e):
    """The event log's debug output belongs to the checks before only: the rows measure the service's threads and
    descriptors as it runs without it (with it, the storm row was seen to end with one Wine thread more). So a new
    server and holding process without those channels; the control manager they start again has none either."""
    e2e.prefix.end_server()
    e2e.running = None
    problem = e2e.prefix.serve()
    if problem:
        pytest.fail("not run: %s" % problem, pytrace=False)
    if not winelib.wait_for(10, winelib.port_free):
        pytest.fail("not run: 127.0.0.1:%d is still taken" % winelib.PORT, pytrace=False)
    status, output = e2e.prefix.sc("start", SERVICE)
    if status != 0 or not winelib.wait_for(30, winelib.port_accepts):
        pytest.fail("not run: the service did not start again: %s" % output.strip(), pytrace=False)
    pids = winelib.pids_of(e2e.helper_windows_path)
    if len(pids) != 1:
        pytest.fail("not run: expected one process of %s, found %s" % (e2e.helper_windows_path, pids), pytrace=False)
    print("the service started again for the hostile clients (Linux pid %d)" % pids[0])
    yield Target(pids[0], e2e.child_windows_path)


@pytest.mark.parametrize("attack", ROWS)
def test_row(request, hostile_target, attack):
    options = request.node.get_closest_marker("hostile").kwargs
    passed, figures = watch.watch_row(hostile_target, attack, options.get("prepare"), options.get("stop_within"))
    line = "%-4s %s: %s" % (request.node.callspec.id, options["title"], figures)
    print(line)
    assert passed, line


def test_the_service_stops_after_the_rows(e2e, hostile_target):
    control = e2e.prefix.control(1)
    e2e.running = None
    assert winelib.wait_for(30, winelib.port_free), "port %d still taken (ControlService: %s)" % (
        winelib.PORT, control["line"])
