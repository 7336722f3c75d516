"""The running service: the whole endpoint suite against it, the controls that leave it serving, and the deadline of
a request head that never ends."""

import os
import re
import threading

import pytest

import wine_clients
import winelib
from e2e_suite import ENDPOINT_TESTS

HEAD_TEST = "test_an_unfinished_request_head_is_closed_after_30_s"


@pytest.fixture(scope="module", autouse=True)
def unfinished_head(request):
    """A connection whose request head never ends, opened as the module begins so that its 30 s pass beside the
    suite and the controls (only when its test runs)."""
    if not any(item.name == HEAD_TEST for item in request.session.items):
        yield None
        return
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(wine_clients.unfinished_head()), daemon=True)
    problem = request.getfixturevalue("e2e").ensure_running()
    if problem:
        outcome.append(wine_clients.Verdict(["not run: %s" % problem], ""))
        yield (None, outcome)
        return
    waiter.start()
    # The test waits for it; an interrupted run does not (the thread is a daemon, its socket goes with the run).
    yield (waiter, outcome)


def test_the_endpoint_suite_passes_against_the_service(e2e, service):
    """build/linux/endpoint_tests over HTTP/1.1 and h2c against the running service (QUORVAN_TEST_EXTERNAL_SERVER),
    starting the test child by its Windows path."""
    environment = dict(os.environ, QUORVAN_TEST_EXTERNAL_SERVER="1", QUORVAN_TEST_ALLOWED_DIGEST=e2e.digest,
                       QUORVAN_TEST_CHILD=e2e.test_child_exe, QUORVAN_TEST_WINDOWS_PATHS="1")
    log = e2e.log("endpoint_tests.log")
    status = winelib.run_logged(log, [ENDPOINT_TESTS, "--gtest_color=no"], 900, environment)
    with open(log, errors="replace") as lines:
        text = lines.read()
    summary = " ".join(re.findall(r"^\[  (?:PASSED|FAILED|SKIPPED) \] [0-9].*$", text, re.M))
    print(summary)
    if status != 0:
        # The failed assertions with the lines that follow them, so that the report names the check.
        failures = re.findall(r"^.*: Failure\n(?:.*\n){0,3}", text, re.M)[:10]
        failed = re.findall(r"^\[  FAILED  \] .*\(.*$", text, re.M)
        pytest.fail("exit status %d; %s (see %s)\n%s\n%s" % (status, summary, log, "".join(failures),
                                                               "\n".join(failed)), pytrace=False)


def still_serving(e2e, service):
    """Whether the service still runs in the same process and answers ping; what is wrong otherwise."""
    ping = wine_clients.ping_status()
    query = e2e.prefix.query()
    if ping != 200:
        return "GET /ping answered '%s'" % ping
    if query.get("pid") != service.pid:
        return "pid changed from %s: %s" % (service.pid, query["line"])
    return None


@pytest.mark.parametrize("code", [pytest.param(4, id="interrogate"), pytest.param(200, id="user-defined")])
def test_a_control_is_delivered_and_the_service_goes_on_serving(e2e, service, code):
    """Interrogate must be answered NO_ERROR; a user code (200) with ERROR_CALL_NOT_IMPLEMENTED. Wine's control
    manager reports success to the caller whatever the handler returns, so only "delivered, and the service goes on
    serving in the same process" can be observed here, not the handler's 120."""
    control = e2e.prefix.control(code)
    assert (control.get("result"), control.get("error")) == ("1", "0"), "ControlService: %s" % control["line"]
    problem = still_serving(e2e, service)
    assert problem is None, problem


def test_pause_is_refused_with_1052_and_the_service_goes_on_serving(e2e, service):
    """Pause is not among the accepted controls: the control manager refuses it itself
    (ERROR_INVALID_SERVICE_CONTROL)."""
    control = e2e.prefix.control(2)
    assert (control.get("result"), control.get("error")) == ("0", "1052"), "ControlService: %s" % control["line"]
    problem = still_serving(e2e, service)
    assert problem is None, problem


def test_an_unfinished_request_head_is_closed_after_30_s(unfinished_head):
    """On Windows the deadline cancels the pending read (CancelIoEx)."""
    waiter, outcome = unfinished_head
    if waiter is not None:
        waiter.join(60)
    assert outcome, "the client gave no verdict within 60 s"
    assert outcome[0], outcome[0].detail
