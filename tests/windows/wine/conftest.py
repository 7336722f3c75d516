"""The Windows build under Wine, as pytest modules: e2e/ (the test build installed with `sc create`, run under Wine's
service control manager) and msi/ (the signed release: its files, then its MSI installed, upgraded and removed).

    python3 -m pytest tests/windows/wine -q               both
    python3 -m pytest tests/windows/wine/e2e -k 'pause'   one check

Each suite keeps a private prefix (build/wine-prefix, build/wine-msi-prefix; made on first use, reused afterwards,
one run per prefix at a time through build/<prefix>.lock) and leaves its files in build/wine-e2e/ or build/wine-msi/
(wine.log: what Wine's programs wrote, the service's events among it), which a failed test names.

Port 47890 is fixed, so as root the run moves into a private network namespace with only a loopback interface
(harness.netns): a server another job keeps on the host's 127.0.0.1:47890 can neither disturb the run nor be
mistaken for the service. QUORVAN_E2E_NETNS=0 keeps the host's network. Everything a run starts is ended by its
process id at the end, failures and interrupts included; every wait is bounded.
"""

import os
import resource
import signal
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import netns  # noqa: E402
import winelib  # noqa: E402


def pytest_configure(config):
    if os.environ.get("QUORVAN_E2E_NETNS", "1") == "1":
        netns.enter_private_network_from_pytest(config)
    # The hostile rows need thousands of descriptors.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # A timeout's TERM still ends what the run started: the fixtures' finalizers run on an interrupt.
    signal.signal(signal.SIGTERM, signal.default_int_handler)


def pytest_report_header(config):
    try:
        version = subprocess.run(["wine", "--version"], capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        version = "wine missing"
    where = "a private network namespace (loopback only)" if netns.in_private_network() else "the host's network"
    return "wine: %s, in %s" % (version, where)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test names the files the run left."""
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        suite = os.path.basename(os.path.dirname(str(item.fspath)))
        logs = {"e2e": "build/wine-e2e/", "msi": "build/wine-msi/"}.get(suite)
        if logs:
            report.sections.append(("the Wine run's files", "%s (wine.log: Wine's own output and the service's "
                                                            "events)" % logs))


@pytest.fixture(scope="session")
def processes():
    """The run's background processes, each ended by its id when the run ends."""
    started = winelib.Processes()
    yield started
    started.end_all()
