#!/usr/bin/env python3
"""A stand-in for systemd for development: runs a Type=notify service in the foreground.

    service-manager.py [--runtime-directory DIR] PROGRAM [ARGS...]

It gives the service a NOTIFY_SOCKET, waits for READY=1, says where the service listens (with the service's own
STATUS= text), turns Ctrl-C into SIGTERM (the service's stop control) and exits with the service's exit status.
A service that ends before READY=1 did not start, and is reported so. A program that cannot be run is named, with
why, and the exit status is 127 (not found) or 126 (not runnable).

It also binds a journal socket for the service (QUORVAN_JOURNAL_SOCKET) and prints each of the service's events as
it arrives, `[QUORVAN_EVENT] MESSAGE`, so that the terminal shows why a start was refused. With
--runtime-directory it makes DIR (mode 0700, as systemd makes RuntimeDirectory=) and names it in
RUNTIME_DIRECTORY: the service records its child there, and the next run ends a child an earlier one left running.
"""
import argparse
import array
import os
import select
import shutil
import signal
import socket
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from harness.service import Service  # noqa: E402 (the library lives under tests/)

NAME = "service-manager.py"


def journal_fields(datagram: bytes) -> dict[str, str]:
    """The fields of one entry in the journal's native protocol: NAME=value lines, or NAME, a newline, the value's
    length as 64-bit little-endian, the value and a newline for a value that holds newlines."""
    fields = {}
    at = 0
    while at < len(datagram):
        line_end = datagram.find(b"\n", at)
        if line_end < 0:
            line_end = len(datagram)
        line = datagram[at:line_end]
        if b"=" in line:
            name, _, value = line.partition(b"=")
            at = line_end + 1
        else:
            name = line
            size = int.from_bytes(datagram[line_end + 1:line_end + 9], "little")
            value = datagram[line_end + 9:line_end + 9 + size]
            at = line_end + 9 + size + 1
        fields[name.decode(errors="replace")] = value.decode(errors="replace")
    return fields


def receive_entry(journal: socket.socket) -> dict[str, str] | None:
    """The next entry on the journal socket, or None when none is queued. A large entry comes as a sealed memfd."""
    # socket.recv_fds would drop the flags (and so wait): recvmsg on the non-blocking socket instead.
    try:
        data, ancillary, _, _ = journal.recvmsg(256 * 1024, socket.CMSG_SPACE(array.array("i").itemsize))
    except (BlockingIOError, InterruptedError):
        return None
    for level, kind, payload in ancillary:
        if level != socket.SOL_SOCKET or kind != socket.SCM_RIGHTS:
            continue
        descriptors = array.array("i")
        descriptors.frombytes(payload[:len(payload) - len(payload) % descriptors.itemsize])
        for descriptor in descriptors:
            with os.fdopen(descriptor, "rb") as memfd:
                data = memfd.read()
    return journal_fields(data)


def show(entry: dict[str, str]) -> None:
    # The service writes a fatal error's line to its standard error as well, which this terminal shows already.
    if entry.get("QUORVAN_EVENT") == "fatal_error":
        return
    print(f"[{entry.get('QUORVAN_EVENT', '?')}] {entry.get('MESSAGE', '')}", flush=True)


def make_runtime_directory(path: str) -> str:
    path = os.path.abspath(path)
    os.makedirs(path, mode=0o700, exist_ok=True)
    # An existing folder is tightened, as systemd does: the child's record must be the service's account's alone.
    os.chmod(path, 0o700)
    return path


def main() -> int:
    parser = argparse.ArgumentParser(prog=NAME, description="Runs a Type=notify service in the foreground.")
    parser.add_argument("--runtime-directory", metavar="DIR",
                        help="made with mode 0700 and given to the service as RUNTIME_DIRECTORY")
    parser.add_argument("program")
    parser.add_argument("arguments", nargs=argparse.REMAINDER)
    options = parser.parse_args()

    # A bare name is looked up in PATH; one that names a file here means that file, as a shell's ./ would.
    if os.sep not in options.program and os.path.lexists(options.program):
        options.program = os.path.join(os.curdir, options.program)
    environment = dict(os.environ)
    if options.runtime_directory:
        try:
            environment["RUNTIME_DIRECTORY"] = make_runtime_directory(options.runtime_directory)
        except OSError as error:
            print(f"{NAME}: cannot make the runtime directory {options.runtime_directory}: {error.strerror}",
                  file=sys.stderr)
            return 1
    folder = tempfile.mkdtemp(prefix="quorvan-journal-")
    journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        journal.bind(os.path.join(folder, "socket"))
        journal.setblocking(False)
        environment["QUORVAN_JOURNAL_SOCKET"] = os.path.join(folder, "socket")
        try:
            service = Service([options.program] + options.arguments, environment=environment, output=None)
        except OSError as error:
            hint = " (build it first, or name another program)" if isinstance(error, FileNotFoundError) else ""
            print(f"{NAME}: cannot run {options.program}: {error.strerror}{hint}", file=sys.stderr)
            return 127 if isinstance(error, FileNotFoundError) else 126
        return supervise(service, journal)
    finally:
        journal.close()
        shutil.rmtree(folder, ignore_errors=True)


def supervise(service: Service, journal: socket.socket) -> int:
    # Ctrl-C reaches the whole foreground group; the service must only see its stop control.
    signal.signal(signal.SIGINT, lambda *_: service.process.send_signal(signal.SIGTERM))
    signal.signal(signal.SIGTERM, lambda *_: service.process.send_signal(signal.SIGTERM))
    ready = False

    def take(message: str | None) -> None:
        nonlocal ready
        if message is None:
            return
        fields = message.split("\n")
        if not ready and "READY=1" in fields:
            ready = True
            said = [field[len("STATUS="):] for field in fields if field.startswith("STATUS=")]
            print("QuorvanHelperService is running" + (f" ({said[0]})" if said else "") +
                  ": http://127.0.0.1:47890 (HTTP/1.1 and h2c); Ctrl-C stops it", flush=True)

    def drain() -> None:
        while (message := service.receive(0)) is not None:
            take(message)
        while (entry := receive_entry(journal)) is not None:
            show(entry)

    try:
        while service.running():
            try:
                select.select([service.notify, journal], [], [], 0.2)
            except InterruptedError:
                pass
            drain()
        # What the service said just before it ended is still queued.
        drain()
        status = service.process.wait()
    finally:
        service.close()
    if not ready:
        ending = f"was ended by signal {-status}" if status < 0 else f"exited with status {status}"
        print(f"QuorvanHelperService did not start: it {ending} before reporting READY=1", file=sys.stderr)
    elif status < 0:
        print(f"the service ended by signal {-status}", file=sys.stderr)
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
