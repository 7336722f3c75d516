"""The stop and what outlives it: control 1 answered with exit code 0 and the port freed, a child that outlives the
service and is ended by the next run's stop, a second start stopped with `sc stop`, a child's lines kept by its
keeper while no service runs, the installer's end-child after a stop, and a start while another program holds the
port."""

import os
import socket
import time

import pytest

import wine_clients
import winelib
from winelib import BUILD, HOST, PORT, RUNNING, SERVICE, STOPPED, windows_path

STOPPED_EVENT = "40000002 4 127.0.0.1:%d" % PORT
RECORD_KEY = "HKLM\\SOFTWARE\\Quorvan\\QuorvanHelperService"


class ControlStop:
    """What the stop by control 1 showed."""


@pytest.fixture(scope="module")
def control_stop(e2e):
    """Control 1 sent to the running service while a waiter holds a handle to its process (so its exit code cannot
    be missed) and right after a start of a child that starts a grandchild in its Job carrying the same marker and
    writing nothing (so that a closed pipe cannot end it)."""
    problem = e2e.ensure_running()
    if problem:
        pytest.fail("not run: %s" % problem, pytrace=False)
    stop = ControlStop()
    stop.pid, stop.events_offset = e2e.running.pid, e2e.running.events_offset
    stop.marker = "outlives-the-service-%d" % os.getpid()
    wait_out = e2e.log("wait-exit.out")
    with open(wait_out, "wb") as output, open(e2e.prefix.wine_log, "ab") as errors:
        waiter = e2e.processes.start(["wine", winelib.PROBE_EXE, "wait-exit", stop.pid, "30000"], stdout=output,
                                     stderr=errors, env=e2e.prefix.environment)

    def waiter_lines():
        with open(wait_out, errors="replace") as lines:
            return lines.read().replace("\r", "").splitlines()

    if not winelib.wait_for(30, lambda: any(line.startswith("opened=") for line in waiter_lines())) or \
            not any(line.startswith("opened=1") for line in waiter_lines()):
        e2e.processes.end(waiter)
        pytest.fail("not run: could not open pid %s: %s" % (stop.pid, waiter_lines()), pytrace=False)
    # A child launched before the stop must outlive the service without holding its port (handle inheritance).
    stop.child_start = wine_clients.start(e2e.child_windows_path, "silent-grandchild:" + stop.marker, timeout=10.0)
    stop.control = e2e.prefix.control(1)
    try:
        waiter.wait(60)
    except Exception:
        pass
    e2e.processes.end(waiter)
    stop.exit = winelib.fields(next((line for line in waiter_lines() if line.startswith("result=")), ""))
    # The service reports SERVICE_STOPPED before its process ends, so the control manager shows it at once.
    stop.query = e2e.prefix.query()
    stop.port_free = winelib.wait_for(10, winelib.port_free)
    stop.child_runs = winelib.marker_runs(stop.marker)
    e2e.running = None
    yield stop
    winelib.kill_carrying(stop.marker)


def test_control_1_is_answered_the_process_exits_with_0_and_the_state_is_stopped(control_stop):
    stop = control_stop
    problems = []
    if (stop.control.get("result"), stop.control.get("error")) != ("1", "0"):
        problems.append("ControlService failed: %s" % stop.control["line"])
    if (stop.exit.get("wait"), stop.exit.get("exit_code")) != ("exited", "0"):
        problems.append("the process: %s" % stop.exit)
    if (stop.query.get("state"), stop.query.get("win32_exit")) != (STOPPED, "0"):
        problems.append("afterwards the control manager shows: %s" % stop.query["line"])
    assert not problems, "; ".join(problems)


def test_after_the_stop_the_port_is_free(control_stop):
    """It refuses connections, and a Linux listener can bind it."""
    assert control_stop.port_free, "still accepting" if winelib.port_accepts() else "cannot be bound"


def test_a_child_launched_before_the_stop_outlives_the_service(control_stop):
    """And the port is free meanwhile."""
    assert control_stop.child_start == (200, ""), "its start was answered: %s %s" % control_stop.child_start
    assert control_stop.child_runs, "no process carries %s" % control_stop.marker


def test_the_stop_is_the_services_last_event(e2e, control_stop):
    """Reported once, as the last event of this run of the service."""
    verdict = wine_clients.events(e2e.prefix.wine_log, control_stop.events_offset, wait=5, last=STOPPED_EVENT)
    assert verdict, verdict.detail


@pytest.fixture(scope="module")
def restarted(e2e, control_stop):
    """A second sc start after the stop: the query once it runs, and what GET /ping answered then."""
    if not winelib.wait_for(10, winelib.port_free):
        pytest.fail("not run: 127.0.0.1:%d is still taken" % PORT, pytrace=False)
    problem = e2e.start()
    if problem:
        pytest.fail(problem, pytrace=False)
    return e2e.last_query, wine_clients.ping_status()


def test_a_child_that_outlived_the_service_is_ended_with_its_grandchild_by_the_next_runs_stop(e2e, control_stop,
                                                                                            restarted):
    """The child that outlived the first run is this run's earlier child, from the record the first run left in the
    service's registry key: its first stop ends it, and Wine ends the rest of its named Job."""
    assert control_stop.child_runs, "not run: no child outlived the first run"
    carrying = len(winelib.processes_carrying(control_stop.marker))
    assert carrying >= 2, "not the child and its grandchild before the stop: %d processes carry %s" % (
        carrying, control_stop.marker)
    status, body = wine_clients.request("POST", "/stop", timeout=30.0)
    # The stop waits a second at most for the child; Wine ends the Job's other processes on its own time.
    winelib.wait_for(3, lambda: not winelib.marker_runs(control_stop.marker), step=0.1)
    assert status == 200, "POST /stop answered '%d %s'" % (status, body)
    assert not winelib.marker_runs(control_stop.marker), \
        "a process still carries %s 3 s after the stop was answered" % control_stop.marker


def test_a_second_sc_start_serves_again_and_sc_stop_stops_it(e2e, restarted):
    query, ping = restarted
    assert ping == 200, "running again (pid %s) but GET /ping answered '%s'" % (query.get("pid"), ping)
    status, output = e2e.prefix.sc("stop", SERVICE)
    assert status == 0, "sc stop exited with status %d: %s" % (status, " ".join(output.split()))
    after = e2e.prefix.wait_state(STOPPED, 10)
    assert after.get("state") == STOPPED, "after sc stop the control manager shows: %s" % after["line"]
    e2e.running = None
    assert winelib.wait_for(10, winelib.port_free), "after sc stop, port %d is still taken" % PORT


def tick_numbers(text):
    return [int(line[5:]) for line in text.replace("\r", "").split("\n")
            if line.startswith("tick ") and line[5:].isdigit()]


def test_a_childs_lines_written_between_sc_stop_and_sc_start_reach_the_next_runs_logs_none_missing(e2e, service):
    """The child's keeper (quorvan-output-keeper.exe, in the child's Job) holds its standard error while no run of
    the service does: a child that writes "tick <n>" every 200 ms lives through `sc stop` and `sc start` (without a
    reader its next write would fail, and the test child ends on a failed write), and what it wrote in between
    reaches the new run's GET /logs, with no line missing. The new run's stop ends the child and its keeper."""
    marker = "kept-by-its-keeper-%d" % os.getpid()
    keeper = windows_path(os.path.join(BUILD, "windows", "quorvan-output-keeper.exe"))
    keeper_runs = lambda: bool(winelib.processes_carrying(keeper))
    try:
        started = wine_clients.start(e2e.child_windows_path, "every:200:" + marker, timeout=10.0)
        before = []
        winelib.wait_for(10, lambda: before.append(wine_clients.request("GET", "/logs", timeout=5.0)[1]) or
                         tick_numbers(before[-1]))
        before_ticks = tick_numbers(before[-1]) if before else []
        keeper_before = keeper_runs()
        e2e.prefix.sc("stop", SERVICE)
        e2e.prefix.wait_state(STOPPED, 10)
        e2e.running = None
        # Four seconds without a service: some 20 lines that only the keeper reads.
        stopped_at = time.monotonic()
        time.sleep(4)
        problems = []
        if not winelib.marker_runs(marker):
            problems.append("the child did not live through the stop")
        problem = e2e.start()
        if problem:
            problems.append("the service did not start again: %s" % problem)
        downtime = int(time.monotonic() - stopped_at)
        after_text = wine_clients.request("GET", "/logs", timeout=10.0)[1]
        with open(e2e.log("kept-after.txt"), "w") as saved:
            saved.write(after_text)
        after = tick_numbers(after_text)
        gaps = sum(1 for earlier, later in zip(after, after[1:]) if later != earlier + 1)
        # The new run reads for a second at most before the answer: fewer lines than the time without a service
        # yields (5 a second, counted at half that for a slow machine) means they were lost.
        wanted = downtime * 5 // 2
        if started != (200, ""):
            problems.append("POST /start answered '%d %s'" % started)
        if not before_ticks:
            problems.append("the first run's GET /logs showed no tick")
        if not keeper_before:
            problems.append("no keeper ran beside the child")
        if len(after) < wanted:
            problems.append("the next run's GET /logs shows %d ticks, fewer than %d for %d s" % (
                len(after), wanted, downtime))
        if gaps:
            problems.append("%d gaps in the ticks the next run shows: %s" % (gaps, after))
        stop_status = wine_clients.request("POST", "/stop", timeout=30.0)[0]
        winelib.wait_for(3, lambda: not winelib.marker_runs(marker) and not keeper_runs(), step=0.1)
        if stop_status != 200:
            problems.append("POST /stop answered '%d'" % stop_status)
        if winelib.marker_runs(marker):
            problems.append("the child still runs 3 s after the stop")
        if keeper_runs():
            problems.append("a keeper still runs 3 s after the stop")
        assert not problems, "; ".join(problems)
        print("the first run showed up to tick %s; after %d s without a service the next showed ticks %s to %s" % (
            before_ticks[-1], downtime, after[0], after[-1]))
    finally:
        e2e.prefix.sc("stop", SERVICE)
        e2e.prefix.wait_state(STOPPED, 10)
        e2e.running = None
        winelib.kill_carrying(marker)


def test_end_child_after_a_stop_that_left_the_child_running_ends_it_and_removes_its_record(e2e, service):
    """An upgrade or a removal runs `quorvan-helper.exe end-child` again after it stopped the service: a child the
    stopped service left running (launched between the installer's control 128 and the stop, or before an earlier
    stop) is ended from the service's record, only if it is that very process, and the record goes."""
    marker = "left-by-the-service-%d" % os.getpid()
    try:
        launched = wine_clients.start_logged(e2e.child_windows_path, marker)
        e2e.prefix.sc("stop", SERVICE)
        e2e.running = None
        assert launched, "not run: %s" % launched.detail
        query = e2e.prefix.wait_state(STOPPED, 10)
        assert query.get("state") == STOPPED, "not run: the service did not stop: %s" % query["line"]
        assert winelib.marker_runs(marker), "not run: the child did not outlive the stop"
        status, output = e2e.prefix.wine(60, e2e.helper_exe, "end-child")
        assert status == 0, "exit status %d: %s" % (status, " ".join(output.splitlines()))
        assert not winelib.marker_runs(marker), "the child still runs: %s" % " ".join(output.splitlines())
        recorded, record = e2e.prefix.wine(60, "reg", "query", RECORD_KEY, "/v", "Child")
        assert recorded != 0, "the record is still there: %s" % [line for line in record.splitlines()
                                                                 if "Child" in line]
        print(";".join(output.splitlines()))
    finally:
        winelib.kill_carrying(marker)


def test_with_the_port_held_by_another_program_sc_start_ends_in_stopped_with_10048(e2e, stopped_service):
    """A Linux listener on 127.0.0.1:47890 is visible to Wine's sockets: the service's bind fails, so it must never
    report SERVICE_RUNNING; it reports SERVICE_STOPPED with the error (WSAEADDRINUSE) and its process ends."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind((HOST, PORT))
    holder.listen(8)
    try:
        _, output = e2e.prefix.sc("start", SERVICE)
        seen_running = False
        deadline = time.monotonic() + 30
        while True:
            query = e2e.prefix.query()
            seen_running = seen_running or query.get("state") == RUNNING
            ended = (query.get("state"), query.get("win32_exit"), query.get("pid")) == (STOPPED, "10048", "0")
            if ended or time.monotonic() >= deadline:
                break
            time.sleep(0.2)
        assert ended, "the control manager shows: %s (sc start: %s)" % (query["line"], " ".join(output.split()))
        assert not seen_running, "SERVICE_RUNNING was reported on the way"
    finally:
        holder.close()
        e2e.running = None
