"""The hostile clients under pytest: every *_test.py here is a table of rows (clients.row: a key, a title, the
attack, options), each run by the fixture hostile_row against a service, watched and judged by watch.py.

    python3 -m pytest tests/hostile --service build/linux/quorvan-helper-for-tests \\
        --child build/linux/quorvan-test-child [--default-build build/linux/quorvan-helper \\
        --companion build/linux/quorvan-companion] [-k '3a or 13d'] [--rows 1,3a,13d]

--service PROGRAM   a fresh service for every row, started as systemd would (NOTIFY_SOCKET, READY=1) within an
                    address space of 256 MiB (RLIMIT_AS), and ended afterwards with the children it launched. Run
                    as root, the run first moves into a private network namespace (harness.netns).
--one-service HOST  one quorvan-hub-host for every row, one after another (also in a private network namespace).
--external-pid PID  a service already running (with --windows: the Windows build under Wine), only measured.
--default-build PROGRAM, --companion PROGRAM
                    with --service: the default build and the companion it allows, for the rows that need them
                    (default_build); without them those rows are skipped.

A row's options: prepare (run before the baseline), linux / wine (False: not run there), wine_last (under Wine,
rows with a higher number run later: they may leave the service wedged), own_only (needs a service of its own:
not run against a shared one), default_build (an own service of the default build, whose companion is the row's
ctx.child: what the product itself allows), nofile (the own service's descriptor limit), stalled_logs (its journal
and its service manager never read), stop_within (afterwards SIGTERM must end it within so many seconds), hung_mount
(a FUSE mount that does not answer, in clients.hung while the row runs: the fixture hung_mount; True: one that never
answers, clients.ACCESS_HUNG: one that serves the test child's bytes and never answers an access check).

Each row prints one line, PASS or FAIL, with its figures. Under Wine, tests/windows/wine/e2e/hostile_test.py runs
the same rows through watch.watch_row against the service it started.
"""

import os
import resource
import shutil
import signal
import socket
import tempfile

import pytest

import watch
from clients import TAG_PREFIX, hung, hung_filesystem_or_skip
from harness import PORT, netns, ports
from harness.procfs import alive, children_of, processes_carrying
from harness.service import Service

_config = None  # for the report hook, which pytest gives no config


def pytest_configure(config):
    global _config
    _config = config
    if config.getoption("external_pid") is None:
        netns.enter_private_network_from_pytest(config)
    # The client needs thousands of descriptors for the connection rows.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # A ctest timeout still ends the service and its children: the fixtures' finalizers run on an interrupt.
    signal.signal(signal.SIGTERM, signal.default_int_handler)


def pytest_report_header(config):
    where = (["own service %s per row" % config.getoption("service")] if config.getoption("service") else
             ["one service %s" % config.getoption("one_service")] if config.getoption("one_service") else
             ["running service pid %s" % config.getoption("external_pid")])
    if netns.in_private_network():
        where.append("in a private network namespace")
    return "hostile clients: " + ", ".join(where)


def pytest_collection_modifyitems(config, items):
    windows = config.getoption("windows")
    shared = config.getoption("service") is None
    default_build = not shared and config.getoption("default_build") and config.getoption("companion")
    wanted = config.getoption("rows")
    if wanted:
        wanted = set(wanted.split(","))
        known = {item.callspec.id for item in items if item.get_closest_marker("hostile")}
        if wanted - known:
            raise pytest.UsageError("unknown rows: %s" % ", ".join(sorted(wanted - known)))
        kept = [item for item in items if item.callspec.id in wanted]
        config.hook.pytest_deselected(items=[item for item in items if item not in kept])
        items[:] = kept
    for item in items:
        options = item.get_closest_marker("hostile").kwargs
        if not options.get("wine" if windows else "linux", True):
            item.add_marker(pytest.mark.skip(reason="not a row %s" % ("under Wine" if windows else "on Linux")))
        elif shared and (options.get("own_only") or options.get("default_build")):
            item.add_marker(pytest.mark.skip(reason="needs a service of its own"))
        elif options.get("default_build") and not default_build:
            item.add_marker(pytest.mark.skip(reason="needs --default-build and --companion"))
    if windows:
        items.sort(key=lambda item: item.get_closest_marker("hostile").kwargs.get("wine_last", 0))


def pytest_runtest_logreport(report):
    for name, line in report.user_properties:
        if name == "hostile row" and report.when == "call":
            reporter = _config.pluginmanager.getplugin("terminalreporter")
            reporter.write_line(line)


class Target:
    """What a row runs against (watch.watch_row says what it needs)."""

    def __init__(self, pid, child, windows, service=None, shared=False):
        self.pid, self.child, self.windows, self.service, self.shared = pid, child, windows, service, shared

    def running(self):
        return self.service.running() if self.service is not None else alive(self.pid)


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


def end_service(service):
    # The children it launched outlive it (as under systemd), so they are ended here by their ids.
    children = [pid for pid, _ in children_of(service.pid)]
    service.close()
    for pid in set(children) | set(processes_carrying(TAG_PREFIX.encode())):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def start_own_service(program, options):
    """The row's own service, and the folder of its journal (stalled_logs) or None."""
    limits = [(resource.RLIMIT_AS, watch.ADDRESS_SPACE_LIMIT)]
    if options.get("nofile") is not None:
        limits.insert(0, (resource.RLIMIT_NOFILE, options["nofile"]))
    environment = dict(os.environ)
    journal = folder = None
    if options.get("stalled_logs"):
        # Its journal is a socket of this suite that is full and never read.
        folder = tempfile.mkdtemp(prefix="quorvan-hostile-journal-")
        journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        journal.bind(os.path.join(folder, "journal"))
        fill_datagram_socket(os.path.join(folder, "journal"))
        environment["QUORVAN_JOURNAL_SOCKET"] = os.path.join(folder, "journal")
    try:
        return Service([program], environment, limits), (journal, folder)
    except BaseException:
        if journal is not None:
            journal.close()
            shutil.rmtree(folder, ignore_errors=True)
        raise


class Suite:
    """The run's service: started per row (--service), once for all (--one-service), or already running."""

    def __init__(self, config):
        self.program = config.getoption("service")
        self.child = config.getoption("child")
        self.default_build = config.getoption("default_build")
        self.companion = config.getoption("companion")
        self.windows = config.getoption("windows")
        self.shared_service = None
        self.pid = config.getoption("external_pid")
        given = [name for name in ("service", "one_service", "external_pid") if config.getoption(name) is not None]
        if len(given) != 1 or not self.child:
            raise pytest.UsageError("give --child and exactly one of --service, --one-service and --external-pid")
        if self.pid is None and ports.accepts():
            pytest.exit("127.0.0.1:%d is already taken; stop whatever holds it" % PORT, returncode=1)
        if config.getoption("one_service"):
            # The test host serves the control API in the foreground and tells no service manager.
            self.shared_service = Service([config.getoption("one_service")], notify=False)
            problem = self.shared_service.wait_ready(5)
            if problem:
                end_service(self.shared_service)
                pytest.exit("the service did not start: %s" % problem, returncode=1)
            self.pid = self.shared_service.pid

    def run(self, options, attack):
        """(passed, figures) of one row."""
        run = lambda target: watch.watch_row(target, attack, options.get("prepare"), options.get("stop_within"))
        try:
            if self.program is None:
                if not alive(self.pid):
                    return False, "not run: the service (pid %d) is gone" % self.pid
                return run(Target(self.pid, self.child, self.windows, self.shared_service, shared=True))
            program, child = ((self.default_build, self.companion) if options.get("default_build") else
                              (self.program, self.child))
            service, (journal, folder) = start_own_service(program, options)
            try:
                problem = service.wait_ready(5)
                if problem:
                    return False, "the service did not start: %s" % problem
                if options.get("stalled_logs"):
                    # From now on the service manager's socket is full and never read.
                    fill_datagram_socket(service.notify_path)
                return run(Target(service.pid, child, self.windows, service))
            finally:
                end_service(service)
                if journal is not None:
                    journal.close()
                    shutil.rmtree(folder, ignore_errors=True)
        except (OSError, ValueError, RuntimeError) as error:
            return False, "the row broke off: %s: %s" % (type(error).__name__, error)

    def close(self):
        if self.shared_service is not None:
            end_service(self.shared_service)


@pytest.fixture(scope="session")
def hostile_suite(pytestconfig):
    suite = Suite(pytestconfig)
    yield suite
    suite.close()


@pytest.fixture
def hung_mount(request):
    """A FUSE mount that does not answer, for the row (in clients.hung) or the test; released afterwards. Which one,
    the row's option hung_mount says; a test's is one that never answers."""
    marker = request.node.get_closest_marker("hostile")
    kind = marker.kwargs.get("hung_mount", True) if marker is not None else True
    filesystem = hung_filesystem_or_skip(kind, request.config.getoption("child"))
    hung["filesystem"] = filesystem
    yield filesystem
    filesystem.release()
    hung.clear()


@pytest.fixture
def own_runs(pytestconfig, hung_mount):
    """For a test of its own (clients.own_row): own_runs(what, environment=None) starts a run of --service and
    asserts it is ready within 5 s. Afterwards the mount answers first, so that nothing of a run stays in the kernel,
    and then every run ends, the last first, with the children it launched."""
    runs = []

    def start(what, environment=None):
        service = Service([pytestconfig.getoption("service")], environment)
        runs.append(service)
        problem = service.wait_ready(5)
        assert problem is None, "%s did not start: %s" % (what, problem)
        return service

    yield start
    hung_mount.release()
    for service in reversed(runs):
        end_service(service)


@pytest.fixture
def hostile_row(request, hostile_suite):
    """Runs the row's attack; the row fails with its figures and what went wrong."""
    options = request.node.get_closest_marker("hostile").kwargs
    if options.get("hung_mount"):
        request.getfixturevalue("hung_mount")
    label = "%-4s %s" % (request.node.callspec.id, options["title"])

    def run(attack):
        passed, figures = hostile_suite.run(options, attack)
        request.node.user_properties.append(("hostile row", "%s %s: %s" % ("PASS" if passed else "FAIL", label,
                                                                          figures)))
        if not passed:
            pytest.fail("row %s" % figures, pytrace=False)

    return run
