"""tools/service-manager.py, the stand-in for systemd that scripts/run.sh runs the service under: a program that
cannot run is named without a traceback; the service's events reach the terminal as they happen; and with a runtime
directory, a companion left running when an earlier run was stopped is ended by the next run's stop.

    python3 -m harness.netns python3 -m pytest tests/tools --service build/linux/quorvan-helper \
            --companion build/linux/quorvan-companion

The service listens on 127.0.0.1:47890: ctest runs this in a private network namespace when root.
"""

import os
import queue
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

from harness import http1, ports

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools", "service-manager.py")


def not_executable(folder):
    path = folder / "quorvan-helper"
    path.write_text("")
    path.chmod(0o644)
    return str(path)


@pytest.mark.parametrize("program, status", [
    pytest.param(lambda folder: str(folder / "missing" / "quorvan-helper"), 127, id="missing"),
    pytest.param(not_executable, 126, id="not_executable"),
    pytest.param(lambda folder: str(folder), 126, id="a_folder"),
])
def test_a_program_that_cannot_run_is_named(tmp_path, program, status):
    path = program(tmp_path)
    done = subprocess.run([sys.executable, TOOL, path], capture_output=True, text=True, timeout=30)
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and f"cannot run {path}: " in lines[0], done.stderr


class Manager:
    """service-manager.py with a runtime directory, its output read line by line as it comes."""

    def __init__(self, service, runtime):
        self.process = subprocess.Popen([sys.executable, TOOL, "--runtime-directory", runtime, service],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        stdin=subprocess.DEVNULL)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, wanted, seconds=5.0):
        """The first line, from those not yet taken, that holds every text of `wanted`; fails after seconds."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                pytest.fail(f"no line with {wanted!r} within {seconds} s; it printed {self.seen!r}")
            self.seen.append(line)
            if all(text in line for text in wanted):
                return line

    def interrupt(self):
        """Ctrl-C, as the terminal sends it; the manager's exit status."""
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(10)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as status:
            return status.read().rpartition(")")[2].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def recorded_child(runtime):
    with open(os.path.join(runtime, "child")) as record:
        fields = dict(line.split("=", 1) for line in record.read().split())
    return int(fields["pid"])


def test_events_show_as_they_happen_and_the_next_run_ends_a_left_companion(request, tmp_path):
    service = request.config.getoption("--service")
    companion = os.path.abspath(request.config.getoption("--companion"))
    if not service or not companion:
        pytest.skip("needs --service and --companion")
    if ports.accepts():
        pytest.skip("127.0.0.1:47890 is taken (ctest runs this in a private network namespace when root)")
    runtime = str(tmp_path / "runtime")
    managers = []
    child = None
    try:
        first = Manager(service, runtime)
        managers.append(first)
        first.wait_for(["QuorvanHelperService is running"])
        assert stat.S_IMODE(os.stat(runtime).st_mode) == 0o700

        mistyped = companion + "x"
        status, _, body = http1.post_start(mistyped, "hello")
        assert status == 200 and body, "a start of a file that is not there is refused with a text"
        first.wait_for(["[start_refused]", mistyped, "No such file or directory"])

        status, _, body = http1.post_start(companion, "hello")
        assert (status, body) == (200, b"")
        first.wait_for(["[child_launched]", companion])
        child = recorded_child(runtime)
        assert first.interrupt() == 0
        first.wait_for(["[stopped]"])
        assert not ended(child), "a stop leaves the companion running"

        second = Manager(service, runtime)
        managers.append(second)
        second.wait_for(["QuorvanHelperService is running"])
        status, _, _ = http1.request("POST", "/stop")
        assert status == 200
        deadline = time.monotonic() + 2
        while not ended(child) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert ended(child), "the next run's stop ends the companion the earlier run left"
        assert second.interrupt() == 0
    finally:
        for manager in managers:
            manager.close()
        if child is not None and not ended(child):
            os.kill(child, signal.SIGKILL)
