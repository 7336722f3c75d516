"""The service (or the test host) as a process of its own, started as systemd starts a Type=notify service.

    Service(command, environment=None, limits=(), output=FILE, notify=True, cwd=None)
        starts command with NOTIFY_SOCKET naming a datagram socket in a temporary folder of its own (notify=False:
        none, for a program that does not notify, such as quorvan-hub-host). limits are (resource, value) pairs
        set in the child before exec (RLIMIT_AS, RLIMIT_NOFILE). output=FILE keeps its standard output and error
        in a file of that folder (output_tail(), output_text()); output=None leaves them to this process's.
    .receive(timeout)         the next notification (text), or None within timeout
    .wait_ready(seconds, port=PORT)
        None once it sent READY=1 (and, unless port is None, once 127.0.0.1:port accepts); else what went wrong:
        no READY=1 in time, or it exited first (with its status and the tail of its output)
    .stop(seconds) / .stop_within(seconds)
        SIGTERM and its exit status / None if it ended with 0 within seconds, else what went wrong
    .close()                  kills it if it still runs, removes the folder; also the end of a `with` block

Every wait is bounded. The process's children are not this module's: a caller that needs them ended ends them.
"""

import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import PORT, ports

FILE = "file"


class Service:
    def __init__(self, command, environment=None, limits=(), output=FILE, notify=True, cwd=None):
        self.folder = tempfile.mkdtemp(prefix="quorvan-service-")
        self.notify = None
        self.messages = []
        self.output = None
        try:
            environment = dict(os.environ if environment is None else environment)
            if notify:
                self.notify_path = os.path.join(self.folder, "notify")
                self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                self.notify.bind(self.notify_path)
                environment["NOTIFY_SOCKET"] = self.notify_path
            if output == FILE:
                self.output = open(os.path.join(self.folder, "output"), "w+b")
            limits = list(limits)

            def set_limits():
                for which, value in limits:
                    resource.setrlimit(which, (value, value))

            self.process = subprocess.Popen(list(command), env=environment, stdin=subprocess.DEVNULL,
                                            stdout=self.output, stderr=self.output, cwd=cwd,
                                            preexec_fn=set_limits if limits else None)
        except BaseException:
            self._remove_files()
            raise
        self.pid = self.process.pid

    def receive(self, timeout):
        """The next notification, or None if none came within timeout (0: only what is queued)."""
        if timeout <= 0:
            self.notify.setblocking(False)
        else:
            self.notify.settimeout(timeout)
        try:
            message = self.notify.recv(4096).decode(errors="replace")
        except (BlockingIOError, socket.timeout, InterruptedError):
            return None
        self.messages.append(message)
        return message

    def ready(self):
        return any("READY=1" in message.split("\n") for message in self.messages)

    def wait_ready(self, seconds=5.0, port=PORT):
        deadline = time.monotonic() + seconds
        while self.notify is not None and not self.ready():
            if self.process.poll() is not None and self.receive(0) is None:
                return "it exited with status %s before READY=1%s" % (self.process.returncode, self.output_tail())
            if time.monotonic() >= deadline:
                return "no READY=1 within %.0f s%s" % (seconds, self.output_tail())
            self.receive(min(0.1, max(deadline - time.monotonic(), 0.001)))
        if port is not None:
            if not ports.wait_accepts(port, max(deadline - time.monotonic(), 1.0),
                                      stop=lambda: self.process.poll() is not None):
                if self.process.poll() is None:
                    return "127.0.0.1:%d did not accept within %.0f s" % (port, seconds)
            if self.process.poll() is not None:
                return "it exited with status %s%s" % (self.process.returncode, self.output_tail())
        return None

    def running(self):
        return self.process.poll() is None

    def output_text(self):
        if self.output is None:
            return ""
        self.output.seek(0)
        return self.output.read().decode(errors="replace")

    def output_tail(self, size=400):
        text = self.output_text()[-size:].strip()
        return "; its output: %r" % text if text else ""

    def stop(self, seconds=10.0):
        """Sends SIGTERM; its exit status, or None if it did not end within seconds (it then still runs)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def stop_within(self, seconds):
        """Sends SIGTERM; None once the service ended with status 0 within seconds, else what went wrong."""
        began = time.monotonic()
        status = self.stop(seconds)
        took = time.monotonic() - began
        if status is None:
            return "it did not end within %.0f s of SIGTERM" % seconds
        if status != 0:
            return "it ended with status %s%s" % (status, self.output_tail())
        return None if took <= seconds else "it ended only after %.1f s" % took

    def close(self):
        if self.process.poll() is None:
            if self.stop(3) is None:
                self.process.kill()
                self.process.wait()
        self._remove_files()

    def _remove_files(self):
        if self.notify is not None:
            self.notify.close()
        if self.output is not None:
            self.output.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
