"""The test build of the service (quorvan-helper-for-tests.exe, which allows the test child) installed as
QuorvanHelperService with `sc create` in the prefix build/wine-prefix, and run by Wine's service control manager.

    e2e              (session) the prefix made, prepared and holding the installed service; what the checks name
    service          the service running (started with `sc start` when it is not): its pid and where its events
                     begin in wine.log
    stopped_service  the service stopped, the port free

The service's events are read from Wine's debug output (wine.log), since Wine's event log stores nothing: the
prefix's first process runs with the channels that show each ReportEventW.
"""

import os

import pytest

import winelib
from e2e_suite import BUILD, DIGEST_HEADER, E2E, ENDPOINT_TESTS, HELPER_EXE, LOGS, TEST_CHILD_EXE, prepare

@pytest.fixture(scope="session")
def e2e(processes):
    missing = winelib.missing_inputs(
        [HELPER_EXE, winelib.PROBE_EXE, TEST_CHILD_EXE, ENDPOINT_TESTS],
        ["wine", "wineboot", "wineserver"], "build the windows preset and the linux endpoint_tests first")
    if not winelib.allowed_digest_in(DIGEST_HEADER):
        missing.append("no allowed digest in %s" % DIGEST_HEADER)
    if missing:
        pytest.fail("; ".join(missing), pytrace=False)
    os.makedirs(LOGS, exist_ok=True)
    open(os.path.join(LOGS, "wine.log"), "w").close()
    held = winelib.lock(os.path.join(BUILD, "wine-prefix.lock"))
    if held is None:
        pytest.fail("another run holds %s" % os.path.join(BUILD, "wine-prefix.lock"), pytrace=False)
    suite = E2E(processes)
    try:
        if not winelib.wait_for(10, winelib.port_free):
            pytest.fail("127.0.0.1:%d is already taken; stop whatever holds it" % winelib.PORT, pytrace=False)
        problem = prepare(suite)
        if problem:
            pytest.fail(problem, pytrace=False)
        yield suite
    finally:
        processes.end_all()
        if suite.prefix.server_used:
            suite.prefix.end_server()
        held.close()


@pytest.fixture
def service(e2e):
    problem = e2e.ensure_running()
    if problem:
        pytest.fail("not run: %s" % problem, pytrace=False)
    return e2e.running


@pytest.fixture
def stopped_service(e2e):
    query = e2e.prefix.query()
    if query.get("state") not in (winelib.STOPPED, None) or not winelib.port_free():
        problem = e2e.stop()
        if problem:
            pytest.fail("not run: %s" % problem, pytrace=False)
    e2e.running = None
    return e2e


ORDER = ["starts_test.py", "paths_test.py", "controls_test.py", "verification_test.py", "stop_test.py",
         "hostile_test.py"]


def pytest_collection_modifyitems(items):
    """The modules run in the order of the service's life: started, used, stopped and started again, and last the
    hostile clients, which may leave a faulty service wedged."""
    def place(item):
        name = os.path.basename(str(item.fspath))
        return ORDER.index(name) if name in ORDER else len(ORDER)

    items.sort(key=place)
