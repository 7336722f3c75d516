"""What the Wine end-to-end modules share: the test build's files, the prefix build/wine-prefix and how it is
prepared, and the service's start and stop under the control manager (conftest.py makes the fixtures of them)."""

import os
import shutil

import winelib
from winelib import BUILD, RUNNING, SERVICE, WINDOWS, windows_path

LOGS = os.path.join(BUILD, "wine-e2e")
HELPER_EXE = os.path.join(WINDOWS, "quorvan-helper-for-tests.exe")
TEST_CHILD_EXE = os.path.join(WINDOWS, "quorvan-test-child.exe")
ENDPOINT_TESTS = os.path.join(BUILD, "linux", "endpoint_tests")
DIGEST_HEADER = os.path.join(WINDOWS, "generated", "test", "allowed_digest.hpp")
# The event source, as the installer registers it: its messages are in the service's executable.
EVENT_SOURCE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + SERVICE
# Where the allowed program sits on C: besides the share: under a long name (for its 8.3 form) and at the end of a
# path of more than 300 characters.
LOCAL_FOLDER = "quorvan-e2e"
LONG_RELATIVE = "".join("/a-long-folder-name-%d-of-a-path-that-is-longer-than-max-path" % part for part in range(1, 6))


class Running:
    """The service as one `sc start` made it run."""

    def __init__(self, pid, events_offset):
        self.pid, self.events_offset = pid, events_offset


class E2E:
    def __init__(self, processes):
        self.logs = LOGS
        self.prefix = winelib.Prefix(os.path.join(BUILD, "wine-prefix"), LOGS, processes)
        self.processes = processes
        self.helper_exe, self.test_child_exe = HELPER_EXE, TEST_CHILD_EXE
        self.helper_windows_path = windows_path(HELPER_EXE)
        self.child_windows_path = windows_path(TEST_CHILD_EXE)
        self.probe_windows_path = windows_path(winelib.PROBE_EXE)
        self.digest = winelib.allowed_digest_in(DIGEST_HEADER)
        self.running = None
        self.last_query = {}

    def log(self, name):
        return os.path.join(self.logs, name)

    def start(self):
        """sc start, and SERVICE_RUNNING within 30 s: None, or what went wrong. The events of this run are read from
        where wine.log stood before it."""
        offset = self.prefix.log_size()
        status, output = self.prefix.sc("start", SERVICE)
        if status != 0:
            return "sc start exited with %d: %s" % (status, output.strip())
        self.last_query = self.prefix.wait_state(RUNNING, 30)
        if self.last_query.get("state") != RUNNING:
            return "the service did not reach SERVICE_RUNNING: %s" % self.last_query.get("line")
        self.running = Running(self.last_query.get("pid"), offset)
        return None

    def ensure_running(self):
        """The service running, started when it is not: None, or what went wrong."""
        if self.running is not None and self.prefix.query().get("state") == RUNNING:
            return None
        if not winelib.wait_for(10, winelib.port_free):
            return "127.0.0.1:%d is taken" % winelib.PORT
        return self.start()

    def stop(self):
        """Control 1, SERVICE_STOPPED and the port free: None, or what went wrong."""
        self.prefix.control(1)
        query = self.prefix.wait_state(winelib.STOPPED, 30)
        if query.get("state") != winelib.STOPPED:
            return "the service did not stop: %s" % query.get("line")
        if not winelib.wait_for(10, winelib.port_free):
            return "127.0.0.1:%d is still taken after the stop" % winelib.PORT
        return None


def prepare(e2e):
    """The prefix made (or reused), the places starts name, the network drive, the server and its holding process,
    the event source and the service installed: None, or what went wrong."""
    prefix = e2e.prefix
    # A server left by an interrupted run would carry its services into this one.
    prefix.end_server()
    if not prefix.make():
        return "wineboot -i failed (see %s)" % prefix.wine_log
    # Wine maps a share \\host\share\x.exe (and \\?\UNC\..., \\.\UNC\..., //host/share/...) to
    # dosdevices/unc/host/share/x.exe, so the program is put there; the drive N: leads to the same folder and is a
    # network drive (Wine's drive type, read when its mount manager starts: the server is started again).
    for host in ("host", "127.0.0.1"):
        share = os.path.join(prefix.path, "dosdevices", "unc", host, "share")
        os.makedirs(share, exist_ok=True)
        shutil.copy(TEST_CHILD_EXE, os.path.join(share, "allowed.exe"))
    drive_n = os.path.join(prefix.path, "dosdevices", "n:")
    if os.path.lexists(drive_n):
        os.unlink(drive_n)
    os.symlink("unc/host/share", drive_n)
    local = prefix.drive_c(LOCAL_FOLDER)
    os.makedirs(local + LONG_RELATIVE, exist_ok=True)
    shutil.copy(TEST_CHILD_EXE, os.path.join(local, "allowed-test-child.exe"))
    shutil.copy(TEST_CHILD_EXE, os.path.join(local + LONG_RELATIVE, "allowed-test-child.exe"))
    status, output = prefix.wine(60, "reg", "add", "HKLM\\Software\\Wine\\Drives", "/v", "n:", "/d", "network", "/f")
    if status != 0:
        return "reg add of the network drive N: failed: %s" % output
    prefix.end_server()
    problem = prefix.serve(winelib.EVENT_CHANNELS)
    if problem:
        return problem
    # binPath is a command line: the path goes in double quotes, so blanks in it do no harm.
    for value in (["/v", "EventMessageFile", "/t", "REG_EXPAND_SZ", "/d", e2e.helper_windows_path],
                  ["/v", "TypesSupported", "/t", "REG_DWORD", "/d", "7"]):
        status, output = prefix.wine(60, "reg", "add", EVENT_SOURCE_KEY, *value, "/f")
        if status != 0:
            return "reg add of the event source failed: %s" % output
    prefix.sc("delete", SERVICE)
    status, output = prefix.sc("create", SERVICE, "binPath=", '"%s"' % e2e.helper_windows_path)
    if status != 0:
        return "sc create failed: %s" % output
    return None
