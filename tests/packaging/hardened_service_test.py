#!/usr/bin/env python3
"""The Linux service as the packaged units run it: socket-activated and inside the system unit's sandbox.

    python3 -m pytest tests/packaging/hardened_service_test.py --service QUORVAN_HELPER --companion COMPANION \
        --sandbox QUORVAN_SANDBOX

SERVICE is a product build (it allows COMPANION). systemd is not PID 1 here, so systemd-socket-activate passes the
listening socket, this script stands in for NOTIFY_SOCKET, and QUORVAN_SANDBOX applies the unit's system call
filter, address families, namespaces, capabilities and NoNewPrivileges. As root the run moves into a private
network namespace (tests/packaging/conftest.py), since the port is fixed. Each check prints a PASS/FAIL line; a test
fails when one of its checks did.
"""
import ctypes
import hashlib
import http.client
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from harness import PORT, ports
from harness.service import Service

failures = []


def check(condition: bool, what: str) -> None:
    print(("PASS " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


@pytest.fixture(autouse=True)
def every_check_passes():
    failures.clear()
    yield
    # Checked here too for a test that returned early.
    assert not failures, "failed: " + "; ".join(failures)


@pytest.fixture
def service(pytestconfig):
    return pytestconfig.getoption("service")


@pytest.fixture
def companion(pytestconfig):
    return pytestconfig.getoption("companion")


@pytest.fixture
def sandbox(pytestconfig):
    return pytestconfig.getoption("sandbox")


def request(method: str, path: str, body: dict | None = None, host: str = "127.0.0.1") -> tuple[int, str]:
    connection = http.client.HTTPConnection(host, PORT, timeout=5)
    try:
        payload = json.dumps(body) if body is not None else None
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body=payload, headers=headers)
        answer = connection.getresponse()
        return answer.status, answer.read().decode(errors="replace")
    finally:
        connection.close()


def service_lines(error: str) -> str:
    """Standard error without systemd-socket-activate's own lines, which end with the one naming the exec."""
    marker = error.find("\nExecing ")
    if marker < 0:
        return error
    end = error.find("\n", marker + 1)
    return "" if end < 0 else error[end + 1:]


class Manager:
    """The service manager's side: NOTIFY_SOCKET, and the service started through systemd-socket-activate."""

    def __init__(self, listen: str, command: list[str], runtime_directory: str | None = None):
        runtime = ["-E", f"RUNTIME_DIRECTORY={runtime_directory}"] if runtime_directory else []
        # -E NOTIFY_SOCKET passes on the one the harness sets.
        self.service = Service(["systemd-socket-activate", "-l", listen, "-E", "NOTIFY_SOCKET", *runtime, *command])
        self.process = self.service.process
        ports.wait_accepts(PORT, 5)

    def notification(self, timeout: float = 5) -> str:
        return self.service.receive(timeout) or ""

    def end(self) -> tuple[int, str]:
        if self.service.stop(5) is None:
            self.process.kill()
            self.process.wait()
        error = service_lines(self.service.output_text())
        self.service.close()
        return self.process.returncode, error


def process_with_argument(marker: str) -> int | None:
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as command_line:
                    if marker.encode() in command_line.read():
                        return int(entry)
            except OSError:
                continue
    return None


def keeper_of(child: int) -> int | None:
    """The keeper of the child's standard error (quorvan-output-keeper <child>), if one runs."""
    wanted = b"quorvan-output-keeper\0%d\0" % child
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as command_line:
                    if command_line.read() == wanted:
                        return int(entry)
            except OSError:
                continue
    return None


def kernel_offers_io_uring() -> bool:
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)  # struct io_uring_params, zeroed
    ring = libc.syscall(425, 1, params)  # io_uring_setup
    if ring < 0:
        return False
    os.close(ring)
    return True


def io_uring_descriptors(pid: int) -> int:
    count = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{name}") == "anon_inode:[io_uring]"
        except OSError:
            continue
    return count


def proc_text(pid: int, name: str) -> str:
    with open(f"/proc/{pid}/{name}", "rb") as file:
        return file.read().decode(errors="replace")


def test_the_sandbox_refuses_what_the_unit_forbids(sandbox: str) -> None:
    # Each command succeeds as root without the sandbox, so a refusal inside it is the sandbox's doing.
    python = sys.executable
    rows = [
        ("a user namespace (RestrictNamespaces)", ["unshare", "--user", "true"]),
        ("a packet socket (RestrictAddressFamilies)",
         [python, "-c", "import socket; socket.socket(socket.AF_PACKET, socket.SOCK_RAW)"]),
        ("a privileged call (~@privileged)", [python, "-c", "import os; os.setgroups([])"]),
        # ptrace(PTRACE_TRACEME) needs no capability: only the filter (@debug is not allowed) refuses it.
        ("a call outside @system-service", [python, "-c", "import ctypes, os; l = ctypes.CDLL(None, use_errno=True);"
                                            " assert l.syscall(101, 0, 0, 0, 0) == 0, os.strerror(ctypes.get_errno())"]),
    ]
    for name, command in rows:
        plain = subprocess.run(command, capture_output=True, text=True, timeout=30)
        outside_ok = plain.returncode == 0
        sandboxed = subprocess.run([sandbox, *command], capture_output=True, text=True, timeout=30)
        check(outside_ok and sandboxed.returncode != 0 and "not permitted" in sandboxed.stderr,
              f"the sandbox refuses {name} (outside: {plain.returncode}, inside: {sandboxed.returncode} "
              f"{sandboxed.stderr.strip().splitlines()[-1:] if sandboxed.stderr else ''})")
    status = subprocess.run([sandbox, "cat", "/proc/self/status"], capture_output=True, text=True).stdout
    check("NoNewPrivs:\t1" in status and "CapBnd:\t0000000000000000" in status and "CapEff:\t0000000000000000" in status,
          "the sandbox sets NoNewPrivileges and an empty capability bounding set")


def test_the_socket_activated_sandboxed_service_runs_the_companion(service: str, companion: str, sandbox: str) -> None:
    with open(companion, "rb") as file:
        companion_digest = hashlib.sha256(file.read()).hexdigest()
    manager = Manager(f"127.0.0.1:{PORT}", [sandbox, service])
    try:
        status, body = request("GET", "/ping")
        check(status == 200 and body == companion_digest,
              f"ping on the passed socket answers the companion's digest ({status} {body[:16]}...)")
        ready = manager.notification()
        check(ready.split("\n")[0] == "READY=1", f"READY=1 is sent when the socket is passed ({ready!r})")
        if kernel_offers_io_uring():
            check(io_uring_descriptors(manager.process.pid) > 0,
                  "the unit's filter (@system-service holds @aio) lets the connections run on io_uring")

        marker = f"hardened-{os.getpid()}"
        status, body = request("POST", "/start", {"path": companion, "arg": marker})
        check(status == 200 and body == "", f"the companion starts inside the sandbox ({status} {body!r})")
        greeting = f"quorvan-companion started with argument: {marker}\n"
        logs = ""
        for _ in range(250):
            logs = request("GET", "/logs")[1]
            if greeting in logs:
                break
            time.sleep(0.02)
        check(greeting in logs, "the companion runs and its lines reach the log")

        child = process_with_argument(marker)
        check(child is not None, "the companion is running")
        if child is not None:
            environment = proc_text(child, "environ").split("\0")
            leaked = [v for v in environment if v.startswith(("LISTEN_", "NOTIFY_SOCKET="))]
            check(not leaked, f"the companion sees no LISTEN_* or NOTIFY_SOCKET ({leaked})")
            status_text = proc_text(child, "status")
            check("NoNewPrivs:\t1" in status_text and "Seccomp:\t2" in status_text,
                  "the companion runs under the service's filter")
        status, _ = request("POST", "/stop")
        check(status == 200, "stop ends the companion")
        returncode, error = manager.end()
        check(returncode == 0 and error == "", f"SIGTERM ends the service with status 0 ({returncode}, {error!r})")
    finally:
        if manager.process.poll() is None:
            manager.end()


def test_a_companion_left_by_a_killed_service_is_ended_by_the_next_one(service: str, companion: str, sandbox: str) -> None:
    # The record of the child in the runtime directory, and the ending of a process that is not the service's own
    # child (pidfd_open, poll), work inside the unit's system call filter.
    with tempfile.TemporaryDirectory(prefix="quorvan-runtime-") as runtime:
        marker = f"hardened-restart-{os.getpid()}"
        first = Manager(f"127.0.0.1:{PORT}", [sandbox, service], runtime)
        try:
            status, body = request("POST", "/start", {"path": companion, "arg": marker})
            # Its last line must be out: once the service is gone, a write to its standard error ends it (SIGPIPE).
            for _ in range(250):
                if "waiting until stopped\n" in request("GET", "/logs")[1]:
                    break
                time.sleep(0.02)
            child = process_with_argument(marker)
            check(status == 200 and child is not None and os.path.exists(os.path.join(runtime, "child")),
                  f"the companion runs and is recorded ({status} {body!r}, pid {child})")
            # Found where the package puts it (../libexec/quorvan) or beside the service, started within the filter.
            keeper = keeper_of(child) if child is not None else None
            check(keeper is not None, "a keeper holds the companion's standard error")
            first.process.kill()
            first.end()
        finally:
            if first.process.poll() is None:
                first.end()
        if child is None:
            return
        pidfd = os.pidfd_open(child)
        keeper_pidfd = os.pidfd_open(keeper) if keeper is not None else None
        try:
            check(not select.select([pidfd], [], [], 0.2)[0], "the companion outlives the killed service")
            second = Manager(f"127.0.0.1:{PORT}", [sandbox, service], runtime)
            try:
                status, body = request("POST", "/stop")
                ended = bool(select.select([pidfd], [], [], 1)[0])
                check(status == 200 and ended, f"the next service's stop ends it ({status} {body!r}, ended {ended})")
                if keeper_pidfd is not None:
                    check(bool(select.select([keeper_pidfd], [], [], 1)[0]), "and its keeper")
                check(os.listdir(runtime) == [], f"its record and channel go with it ({os.listdir(runtime)})")
                returncode, error = second.end()
                check(returncode == 0 and error == "", f"that service ends with status 0 ({returncode}, {error!r})")
            finally:
                if second.process.poll() is None:
                    second.end()
        finally:
            if not select.select([pidfd], [], [], 0)[0]:
                os.kill(child, signal.SIGKILL)
            os.close(pidfd)
            if keeper_pidfd is not None:
                os.close(keeper_pidfd)


def start_that_fails(manager: Manager) -> tuple[int, str]:
    """Connects, which makes systemd-socket-activate start the service, and waits for it to end."""
    try:
        request("GET", "/ping")
    except (OSError, http.client.HTTPException):
        pass
    returncode = manager.process.wait(timeout=10)
    return returncode, service_lines(manager.service.output_text())


def test_a_socket_on_another_address_is_not_served(service: str) -> None:
    # A socket on all addresses would open the service beyond this machine: the service must bind its own,
    # which the passed socket's port holds, so the start fails before readiness.
    manager = Manager(f"0.0.0.0:{PORT}", [service])
    try:
        returncode, error = start_that_fails(manager)
        check(returncode == 1 and error.startswith("Error: binding to 127.0.0.1:47890 failed: "),
              f"a socket on 0.0.0.0 is refused and the start fails ({returncode}, {error.strip()!r})")
        check(manager.notification(timeout=0.2) == "", "no readiness is reported")
    finally:
        manager.end()


def test_a_filter_that_refuses_io_uring_leaves_the_service_on_epoll(service: str, sandbox: str) -> None:
    refusing = [sandbox, "--refuse", "io_uring_setup"]
    manager = Manager(f"127.0.0.1:{PORT}", [*refusing, service])
    try:
        status, _ = request("GET", "/ping")
        check(status == 200 and io_uring_descriptors(manager.process.pid) == 0,
              f"refused io_uring, the service serves on epoll (ping {status})")
        returncode, error = manager.end()
        check(returncode == 0 and error == "", f"and it stops as usual ({returncode}, {error!r})")
    finally:
        if manager.process.poll() is None:
            manager.end()
    # Asked for io_uring by name, a refusal fails the start before readiness.
    manager = Manager(f"127.0.0.1:{PORT}", ["env", "QUORVAN_IO_MODEL=io_uring", *refusing, service])
    try:
        returncode, error = start_that_fails(manager)
        expected = ("Error: setting up the service failed: the I/O model asked for (QUORVAN_IO_MODEL): "
                    "Operation not permitted")
        check(returncode == 1 and error.startswith(expected), f"QUORVAN_IO_MODEL=io_uring fails ({returncode}, {error!r})")
        check(manager.notification(timeout=0.2) == "", "no readiness is reported")
    finally:
        manager.end()
