"""How the service starts: from a console it refuses to run, from the control manager it reports SERVICE_RUNNING
once it listens, and its events reach the event log."""

import hashlib
import json
import re
import time

import wine_clients
import winelib
from winelib import PORT

CONSOLE_HINTS = ["msiexec /i quorvan-helper-", "sc create", "started by the service control manager"]


def test_a_console_start_exits_with_status_1_naming_1063_and_never_listens(stopped_service):
    e2e = stopped_service
    with open(e2e.log("console.out"), "wb") as output, open(e2e.log("console.err"), "wb") as errors:
        console = e2e.processes.start(["wine", e2e.helper_exe], stdout=output, stderr=errors,
                                      env=e2e.prefix.environment)
    accepted = False
    deadline = time.monotonic() + 60
    while console.poll() is None and time.monotonic() < deadline:
        accepted = accepted or winelib.port_accepts()
        time.sleep(0.05)
    e2e.processes.end(console)
    accepted = accepted or winelib.port_accepts()
    with open(e2e.log("console.err"), "rb") as errors:
        error_text = errors.read().decode("utf-8", "replace").replace("\r", "")
    error_line = next((line for line in error_text.splitlines() if line.startswith("Error: ")), "")
    problems = []
    if console.returncode != 1:
        problems.append("exit status %s" % console.returncode)
    if "1063" not in error_line:
        problems.append("no 'Error: ' line naming 1063 on standard error (it held: %s)" % error_text[:500])
    # The same line says how the service is installed and who starts it.
    problems += ["the 'Error: ' line does not say \"%s\": %s" % (hint, error_line)
                 for hint in CONSOLE_HINTS if hint not in error_line]
    if accepted:
        problems.append("127.0.0.1:%d accepted connections meanwhile" % PORT)
    assert not problems, "; ".join(problems)


def test_sc_start_reports_running_as_an_own_process_accepting_stop_only_once_it_listens(stopped_service):
    e2e = stopped_service
    problem = e2e.start()
    assert problem is None, problem
    query = e2e.last_query
    assert (query.get("type"), query.get("accepted")) == ("16", "1"), \
        "running with %s, expected an own process (type 16) that accepts stop only (1)" % query["line"]
    # SERVICE_RUNNING is reported only once the endpoint listens.
    assert winelib.port_accepts(), "SERVICE_RUNNING (pid %s) while 127.0.0.1:%d did not accept yet" % (
        query.get("pid"), PORT)


LISTENING = "40000001 4 127.0.0.1:%d" % PORT


def test_the_event_log_shows_listening_a_launch_a_refusal_the_stop_of_a_child_and_a_child_that_exited(e2e, service):
    """A launch of the test child and a refused start of the probe, on a service just started: the refusal is within
    the burst that the rate limit lets through. Then the stop's end of the child (id 10, exit code 1) and a child
    that exits with 3 at once, seen by the pool's wait on it (id 11; 9 should Wine take a second to start it). The
    ids carry their severity bits as the message table gives them; the event types are 4 (information) and 2
    (warning)."""
    for path in (e2e.child_windows_path, e2e.probe_windows_path):
        wine_clients.start(path, "events-%d" % id(e2e))
    wine_clients.request("POST", "/stop", timeout=10.0)
    wine_clients.start(e2e.child_windows_path, "exit:3")
    with open(winelib.PROBE_EXE, "rb") as probe:
        probe_digest = hashlib.sha256(probe.read()).hexdigest()
    refused = "80000004 2 %s|%s|%s" % (e2e.probe_windows_path, probe_digest, e2e.digest)
    child = re.escape(e2e.child_windows_path)
    ended = r"4000000a 4 %s\|[1-9][0-9]*\|[0-9]+\.[0-9]{3}\|1" % child
    early = r"(8000000b 2 %s\|[1-9][0-9]*\|3\|0\.[0-9]{3}|40000009 4 %s\|[1-9][0-9]*\|3\|[0-9]+\.[0-9]{3})" % (
        child, child)
    verdict = wine_clients.events(e2e.prefix.wine_log, service.events_offset, wait=10, expect=[LISTENING, refused],
                                  expect_matching=[ended, early], launched=e2e.child_windows_path)
    assert verdict, verdict.detail


def test_the_status_shows_the_running_child_and_then_how_the_stop_ended_it(e2e, service):
    def child_status():
        code, body = wine_clients.request("GET", "/status", timeout=5.0)
        assert code == 200, "GET /status answered %d: %s" % (code, body)
        return json.loads(body)["child"]

    code, answer = wine_clients.start(e2e.child_windows_path, "status-%d" % id(e2e))
    assert code == 200, "the start answered %d: %s" % (code, answer)
    child = child_status()
    assert (child["state"], child["path"], child["launched_by"]) == ("running", e2e.child_windows_path, "this run"), child
    assert child["pid"] > 0 and child["launched_at"].endswith("Z"), child
    wine_clients.request("POST", "/stop", timeout=10.0)
    # TerminateProcess gives the stopped child exit code 1; the pool's wait on the child records its end.
    ended = wine_clients.wait_until(5, lambda: (lambda c: c if c and c["state"] == "exited" else None)(child_status()))
    assert ended, "no exited child within 5 s of the stop: %s" % child_status()
    assert ended["exit_code"] == 1 and "signal" not in ended and ended["ended_at"] >= child["launched_at"], ended
