"""What the Wine runs share: the repository's files, Wine's environment for a prefix, bounded calls of Wine's
programs, the service's state as the control manager reports it, the registry, the port, and the processes a run
starts, each ended by its id.

    Prefix(path, logs)       a private Wine prefix: run(), wine(), probe(), query(), sc(), reg_value(), msiexec(),
                             make() once, serve() (a persistent server and the process that keeps services alive),
                             end_server()
    Processes()              background processes, each ended by its id (TERM, 5 s, then KILL) and reaped
    lock(path, seconds)      one run per prefix at a time
    port_accepts/port_bindable/port_free, marker_runs, wait_for, fields, windows_path

Standard library only, and tests/harness.
"""

import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import HOST, PORT, ports, procfs

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.path.join(ROOT, "build")
WINDOWS = os.path.join(BUILD, "windows")
SERVICE = "QuorvanHelperService"
PROBE_EXE = os.path.join(WINDOWS, "quorvan-service-probe.exe")
WINHTTP_CLIENT_EXE = os.path.join(WINDOWS, "quorvan-winhttp-client.exe")
# The control manager's states, and the error of a service it does not know.
STOPPED, RUNNING = "1", "4"
SERVICE_DOES_NOT_EXIST = "1060"
# Channels that show each ReportEventW in Wine's debug output: its event id (advapi), then its inserts (eventlog).
EVENT_CHANNELS = "-all,+eventlog,fixme+advapi"


def windows_path(linux_path):
    """The path Wine gives a Linux file, through its drive Z:."""
    return "Z:" + linux_path.replace("/", "\\")


def fields(line):
    """The key=value words of a line of the probe or the pipe server."""
    return dict(word.split("=", 1) for word in (line or "").split() if "=" in word)


def wait_for(seconds, condition, step=0.2):
    """Polls the condition every step for at most the given seconds; its last value."""
    return procfs.wait_until(condition, seconds, step)


def allowed_digest_in(header):
    """The digest a build allows, from the header it generated; None when there is none."""
    try:
        with open(header) as text:
            match = re.search(r'AllowedDigest = "([0-9a-f]{64})"', text.read())
    except OSError:
        return None
    return match.group(1) if match else None


def parse_reg_value(output, name):
    """(data, type) of the value in the output of `reg query KEY /v NAME`: a line "    NAME    REG_TYPE    DATA",
    the data after four blanks and itself possibly holding blanks; both empty when there is no such line."""
    for line in output.splitlines():
        match = re.match(r"^ +%s +(REG_[A-Z_]+)(?: {4}(.*))?$" % re.escape(name), line)
        if match:
            return match.group(2) or "", match.group(1)
    return "", ""


def missing_inputs(files, tools, how):
    """What a suite lacks: the files it runs and the tools it calls that are not there."""
    missing = ["%s is missing (%s)" % (path, how) for path in files if not path or not os.path.isfile(path)]
    return missing + ["%s is not installed (scripts/setup.sh windows)" % tool for tool in tools
                      if not shutil.which(tool)]


def lock(path, seconds=600):
    """Holds an exclusive lock on the file for as long as the returned file stays open; None when another run
    held it for longer than the given seconds."""
    holder = open(path, "w")
    deadline = time.monotonic() + seconds
    while True:
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return holder
        except BlockingIOError:
            if time.monotonic() >= deadline:
                holder.close()
                return None
            time.sleep(0.5)


def run_logged(path, command, seconds, environment=None):
    """Runs a Linux program with its output in the file; its exit status (124 when it ran out of time)."""
    with open(path, "wb") as output:
        try:
            return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                  env=environment, timeout=seconds).returncode
        except subprocess.TimeoutExpired:
            return 124


def winhttp_round_trip(prefix, digest, program, argument, line, out):
    """A desktop client's round trip on WinHTTP (quorvan-winhttp-client.exe): ping, a start of the program with the
    argument, the exact line in GET /logs, stop. One problem per wrong answer."""
    _, answers = prefix.wine(60, WINHTTP_CLIENT_EXE, program, argument.encode().hex(),
                                 line.encode().hex())
    with open(out, "w") as saved:
        saved.write(answers)
    expected = {"ping": "ping status=200 body=%s" % digest,
                "start": "start status=200 body_hex=",
                "logs": "logs status=200 found=1 line_hex=%s" % line.encode().hex(),
                "stop": "stop status=200 body_hex="}
    problems = []
    for call, wanted in expected.items():
        got = next((answer for answer in answers.splitlines() if answer.startswith(call + " ")), "")
        if got != wanted:
            problems.append("%s: '%s'" % (call, got))
    return problems


# --- The port ---


def port_accepts():
    """From 127.0.0.2: harness.ports says why."""
    return ports.accepts(PORT, timeout=2.0)


def port_bindable():
    """SO_REUSEADDR as servers set it, so connections in TIME_WAIT do not count; a listener or a bound socket does."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind((HOST, PORT))
        probe.listen(1)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def port_free():
    return not port_accepts() and port_bindable()


# --- Processes ---


def marker_runs(marker):
    """A process carries the marker (a start's argument) on its command line."""
    return bool(procfs.processes_carrying(marker.encode()))


def processes_carrying(text):
    return procfs.processes_carrying(text.encode())


def pids_of(program_windows_path):
    """The Linux ids of the processes of a Windows program under Wine: Wine's command line of a process is the
    Windows path of its program."""
    found = []
    for pid in processes_carrying(program_windows_path):
        command_line = procfs.read_text("/proc/%d/cmdline" % pid)
        if command_line is not None and command_line.split("\0")[0] == program_windows_path:
            found.append(pid)
    return found


def kill_carrying(marker):
    """Ends what a failed check left running, by process id."""
    for pid in processes_carrying(marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class Processes:
    """The background processes of a run. Each is remembered until reaped, so that an id is never signalled after
    its process is gone and the id may belong to someone else."""

    def __init__(self):
        self.running = []

    def start(self, command, **options):
        options.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(command, **options)
        self.running.append(process)
        return process

    def end(self, process):
        """TERM, up to 5 s, then KILL, and reaps it. Never waits longer."""
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.running:
            self.running.remove(process)

    def end_all(self):
        for process in list(self.running):
            self.end(process)


# --- The prefix ---


class Prefix:
    """A private Wine prefix with no Mono or Gecko installers (they would want a display and the network), no menu
    entries and no X11 driver. What Wine's programs write to standard error goes to LOGS/wine.log."""

    def __init__(self, path, logs, processes):
        self.path, self.logs, self.processes = path, logs, processes
        self.wine_log = os.path.join(logs, "wine.log")
        self.ready_marker = os.path.join(path, ".quorvan-prefix-ready")
        self.server_used = False
        self.holder = None
        self.environment = dict(os.environ, WINEPREFIX=path, WINEDEBUG="-all",
                                WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winex11.drv=d")
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.environment.pop(name, None)

    def drive_c(self, *names):
        return os.path.join(self.path, "drive_c", *names)

    def log_size(self):
        """Where the service's events are read from: the byte offset of Wine's debug output now."""
        return os.path.getsize(self.wine_log)

    def run(self, seconds, *command, debug=None):
        """Runs a program with no terminal, bounded in time (killed after the given seconds); (exit status, what it
        wrote to standard output with carriage returns taken out). Its output goes through a file: a server it
        starts would keep a pipe open."""
        environment = self.environment if debug is None else dict(self.environment, WINEDEBUG=debug)
        with tempfile.TemporaryFile() as output, open(self.wine_log, "ab") as errors:
            try:
                status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=output, stderr=errors,
                                        env=environment, timeout=seconds).returncode
            except subprocess.TimeoutExpired:
                status = 124
            output.seek(0)
            return status, output.read().decode("utf-8", "replace").replace("\r", "")

    def wine(self, seconds, *arguments):
        return self.run(seconds, "wine", *arguments)

    def probe(self, *arguments):
        """A line of the probe of the service control manager (tests/windows/service_probe.cpp)."""
        return self.wine(60, PROBE_EXE, *arguments)[1].strip()

    def query(self):
        """The service's state as the probe reports it: state (4 running, 1 stopped), pid, type, accepted,
        win32_exit, error; and the line itself as "line"."""
        line = self.probe("query", SERVICE)
        return dict(fields(line), line=line)

    def control(self, code):
        line = self.probe("control", SERVICE, str(code))
        return dict(fields(line), line=line)

    def sc(self, *arguments):
        return self.wine(60, "sc", *arguments)

    def reg_value(self, key, name):
        """(data, type) of one registry value; both empty when the key or value is missing."""
        return parse_reg_value(self.wine(60, "reg", "query", key, "/v", name)[1], name)

    def reg_key_exists(self, key):
        return self.wine(60, "reg", "query", key)[0] == 0

    def msiexec(self, log, *arguments):
        """msiexec quietly, with a verbose log of its own; its exit status."""
        return self.wine(300, "msiexec", *arguments, "/qn", "/l*v", windows_path(log))[0]

    # The server and the processes of the prefix.

    def end_server(self):
        """Ends the prefix's server and with it every Windows process of the prefix (the services, services.exe and
        the rest), and waits until it is gone: a server started meanwhile would fail to start one of its own."""
        self.server_used = True
        if self.holder is not None:
            self.processes.end(self.holder)
            self.holder = None
        self.run(30, "wineserver", "-k")
        self.run(30, "wineserver", "-w")
        # A console host whose server has gone has been seen to stay, asleep, for good: what still runs with this
        # prefix (the lock keeps any other run away from it) is ended by its id.
        for pid in self.processes_of_prefix():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def processes_of_prefix(self):
        """The processes that run with this prefix (WINEPREFIX in their environment), this one aside."""
        wanted = ("WINEPREFIX=" + self.path).encode()
        found = []
        for pid, _ in procfs.all_processes():
            if pid == os.getpid():
                continue
            try:
                with open("/proc/%d/environ" % pid, "rb") as environment:
                    if wanted in environment.read().split(b"\0"):
                        found.append(pid)
            except OSError:
                pass
        return found

    def make(self):
        """Makes the prefix once (about 15 s) and reuses it afterwards; False when wineboot failed."""
        if os.path.isdir(self.path) and os.stat(self.path).st_uid != os.geteuid():
            # Belongs to another user: made anew.
            os.unlink(self.ready_marker) if os.path.exists(self.ready_marker) else None
        if os.path.exists(self.ready_marker):
            return True
        subprocess.run(["rm", "-rf", self.path], check=True)
        status, _ = self.run(600, "wineboot", "-i")
        if status != 0:
            return False
        # Let the first boot's processes and server finish before anything is installed: services started while
        # the new prefix is still settling lose what they were told.
        self.run(120, "wineserver", "-w")
        open(self.ready_marker, "w").close()
        return True

    def serve(self, debug="-all", hold_ms=1800000):
        """A persistent server (ended by end_server, or 60 s after its last process should that fail) and one
        ordinary process that waits: Wine ends its services when the last ordinary process exits. The control
        manager and the services it starts inherit this first process's WINEDEBUG. None when it started, else
        what went wrong."""
        self.server_used = True
        self.run(30, "wineserver", "-p60")
        hold_out = os.path.join(self.logs, "hold.out")
        with open(hold_out, "wb") as output, open(self.wine_log, "ab") as errors:
            # In a session of its own: a Ctrl-C meant for the run does not end it before the run ends the prefix.
            self.holder = self.processes.start(["wine", PROBE_EXE, "hold", str(hold_ms)], stdout=output,
                                               start_new_session=True,
                                               stderr=errors, env=dict(self.environment, WINEDEBUG=debug))

        def holding():
            with open(hold_out) as lines:
                return any(line.startswith("holding=1") for line in lines)

        if not wait_for(60, holding):
            return "the holding process did not start (see %s)" % self.wine_log
        return None

    # The service under the control manager.

    def service_running(self):
        return self.query().get("state") == RUNNING

    def wait_state(self, state, seconds):
        """The last query once the service is in the state, or after the given seconds."""
        last = {}

        def reached():
            last.clear()
            last.update(self.query())
            return last.get("state") == state

        wait_for(seconds, reached)
        return last
