#!/usr/bin/env python3
"""The clients and readers of the Wine runs (tests/windows/wine): what they check over HTTP, in Wine's debug
output, in /proc and in the release files. The tests keep what is Wine's own: the prefix, `wine sc`, the probe,
msiexec and the registry (winelib.py).

A function that makes a check returns a Verdict: passed, detail (the figures when it passed, the problems when it
did not) and fields with more that a test needs.

Standard library only, and tests/harness.
"""

import hashlib
import os
import re
import shutil
import threading
import time

from harness import http1, procfs

# A refused start's answer: the digest of the file (empty when it was not read), then the allowed one.
REFUSAL_OF = "The SHA256 hash of the program requesting execution is: %s. "
REFUSAL = REFUSAL_OF + "The helper program only allows execution of applications with the SHA256 hash: %s."

# The ids of the events the checks here look for, with their severity bits as the message table gives them, and the
# event types.
CHILD_LAUNCHED, START_REFUSED_UNREAD = "40000003", "80000008"
INFORMATION, WARNING = "4", "2"


def windows_path(linux_path):
    """The path Wine gives a Linux file, through its drive Z:."""
    return "Z:" + linux_path.replace("/", "\\")


class Verdict:
    """A check's outcome: passed when there were no problems; the detail is then the figures, else the problems."""

    def __init__(self, problems, detail, **fields):
        self.passed = not problems
        self.detail = detail if self.passed else "; ".join(problems)
        self.fields = fields

    def __bool__(self):
        return self.passed

    def __repr__(self):
        return self.detail


def verdict(problems, detail, **fields):
    return Verdict(problems, detail, **fields)


def wait_until(seconds, condition):
    """Polls the condition for at most the given seconds, as often as the scripts poll the service; its last
    value."""
    return procfs.wait_until(condition, seconds, step=0.2)


# --- HTTP ---


def request(method, target, body=b"", timeout=15.0):
    """One request on a connection of its own: (status, body as text); status 0 and the error when none came."""
    try:
        status, _, answer = http1.request(method, target, body, http1.JSON if body else (), timeout)
        return status, answer.decode("utf-8", "replace")
    except (OSError, ValueError) as error:
        return 0, "no answer: %s" % error


def start(path, arg, timeout=15.0):
    return request("POST", "/start", http1.start_body(path, arg), timeout)


def ping_status():
    return request("GET", "/ping", timeout=5.0)[0]


def log_lines():
    return request("GET", "/logs", timeout=5.0)[1].split("\n")


def child_logged(arg):
    """The test child logs its argument as hex of its UTF-8."""
    return "argv[1]=" + arg.encode().hex() in log_lines()


# --- Processes ---


def marker_runs(marker):
    """A process carries the marker, the argument a start gave it, on its command line."""
    return bool(procfs.processes_carrying(marker.encode()))


# --- The service's events, from Wine's debug output ---

ADVAPI_LINE = re.compile(r"^([0-9a-f]+):fixme:advapi:ReportEventW \([^,]*,0x0*([0-9a-f]+),0x[0-9a-f]+,0x([0-9a-f]+),")
EVENTLOG_LINE = re.compile(r'^([0-9a-f]+):(?:trace|warn|err):eventlog:ReportEventW L"(.*)"$')
C_ESCAPES = {"n": "\n", "r": "\r", "t": "\t"}


def read_events(log, offset):
    """The events in the log after a byte offset, each "<event id> <type> <insert>|<insert>...". The advapi line
    names the id and type; the inserts follow on eventlog lines of the same thread, escaped as C strings."""
    with open(log, "rb") as lines:
        lines.seek(offset)
        text = lines.read().decode("utf-8", "replace")
    found, by_thread = [], {}
    for line in text.splitlines():
        match = ADVAPI_LINE.match(line)
        if match:
            by_thread[match.group(1)] = [match.group(3), match.group(2)]
            found.append(by_thread[match.group(1)])
            continue
        match = EVENTLOG_LINE.match(line)
        if match and match.group(1) in by_thread:
            insert = re.sub(r"\\(.)", lambda escape: C_ESCAPES.get(escape.group(1), escape.group(1)), match.group(2))
            by_thread[match.group(1)].append(insert)
    return [event(*fields) for fields in found]


def event(event_id, event_type, *inserts):
    return "%s %s %s" % (event_id, event_type, "|".join(inserts))


def wait_for_events(log, offset, seconds, ready):
    """Waits up to the given seconds until ready(the events after the offset); the events it read last."""
    found = []

    def shown():
        found[:] = read_events(log, offset)
        return ready(found)

    wait_until(seconds, shown)
    return found


def reported(found):
    return "reported: " + ";".join(found)[-1500:]


def launched_pid(found, program):
    """The process id in the first launch event of the program, or None."""
    prefix = event(CHILD_LAUNCHED, INFORMATION, program, "")
    for line in found:
        if line.startswith(prefix) and re.fullmatch(r"[1-9][0-9]*", line[len(prefix):]):
            return int(line[len(prefix):])
    return None


def events(log, offset, wait=10.0, expect=(), expect_matching=(), launched=None, last=None):
    """The events after the offset hold every expected event, an event that each expect_matching pattern matches
    whole, and a launch of the program `launched` (with its pid), and `last` is the last event and stands only once;
    waits up to `wait` seconds for them."""
    def ready(found):
        return (all(line in found for line in expect) and
                all(any(re.fullmatch(pattern, line) for line in found) for pattern in expect_matching) and
                (not launched or launched_pid(found, launched) is not None) and
                (not last or found[-1:] == [last]))

    found = wait_for_events(log, offset, wait, ready)
    problems = [] if ready(found) else [reported(found)]
    if last and found.count(last) != 1:
        problems.append("%s stands %d times; %s" % (last, found.count(last), reported(found)))
    detail = "%d events" % len(found)
    if launched and not problems:
        detail += ", the child's pid %d" % launched_pid(found, launched)
    return verdict(problems, detail)


# --- Starts ---

NETWORK_SHARE = "the path names a network share; the service reads only files on this machine's fixed disks"
OTHER_NAMESPACE = "the path names a device or another namespace, not a file on a fixed disk"
NOT_A_FIXED_DISK = ("the file is not on a fixed disk of this machine (a share behind a mapped drive or a link, or "
                    "removable media)")
# Where the run's prefix puts the allowed program on a share (its dosdevices/unc folder) and on the network drive N:,
# with the reason each refusal's event gives.
UNREAD_PATHS = [
    ("\\\\127.0.0.1\\share\\allowed.exe", NETWORK_SHARE),
    ("\\\\host\\share\\allowed.exe", NETWORK_SHARE),
    ("\\\\?\\UNC\\host\\share\\allowed.exe", NETWORK_SHARE),
    ("\\\\.\\UNC\\host\\share\\allowed.exe", NETWORK_SHARE),
    ("//host/share/allowed.exe", NETWORK_SHARE),
    ("\\\\?\\GLOBALROOT\\??\\UNC\\host\\share\\allowed.exe", OTHER_NAMESPACE),
    ("N:\\allowed.exe", NOT_A_FIXED_DISK),
]


def network_starts(log, allowed_digest):
    """Each start naming the allowed program on a share or a network drive is refused as a file that cannot be
    opened (its digest empty), nothing is launched, and each refusal's event says why."""
    offset = os.path.getsize(log)
    problems, expected, markers = [], [], []
    for number, (path, reason) in enumerate(UNREAD_PATHS, 1):
        marker = "network-%d-%d" % (number, os.getpid())
        status, body = start(path, marker)
        if (status, body) != (200, REFUSAL % ("", allowed_digest)):
            problems.append("%s: answered '%d %s'" % (path, status, body[:200]))
        expected.append(event(START_REFUSED_UNREAD, WARNING, path, reason, allowed_digest))
        markers.append(marker)
    # A launched program would have logged its argument by now (the local starts wait at most this long too).
    time.sleep(2)
    for marker in markers:
        if child_logged(marker):
            problems.append("the program started with %s logged its argument" % marker)
        if marker_runs(marker):
            problems.append("a process carries %s" % marker)

    def all_refusals(found):
        return all(line in found for line in expected)

    found = wait_for_events(log, offset, 10, all_refusals)
    if not all_refusals(found):
        problems.append("events: " + reported(found))
    return verdict(problems, "%d starts refused, each with its event" % len(UNREAD_PATHS))


def launch_problem(path, arg):
    """None when a start of the program is answered 200 with no body and its argument shows in the log within
    10 s; else what went wrong."""
    status, body = start(path, arg)
    if (status, body) != (200, ""):
        return "answered '%d %s'" % (status, body[:300])
    if not wait_until(10, lambda: child_logged(arg)):
        return "the program's argument is not in GET /logs"
    return None


def local_starts(paths):
    """Each start naming the allowed program by a local path launches it. The last start's marker comes back as
    last_marker; that child still runs."""
    problems, lengths, marker = [], [], ""
    for number, path in enumerate(paths, 1):
        marker = "local-%d-%d" % (number, os.getpid())
        problem = launch_problem(path, marker)
        if problem:
            problems.append("%s (%d characters): %s" % (path, len(path), problem))
        else:
            lengths.append(str(len(path)))
    return verdict(problems, "%d launched; path lengths %s" % (len(lengths), " ".join(lengths)), last_marker=marker)


def start_logged(path, arg):
    """A start of the program launches it."""
    problem = launch_problem(path, arg)
    return verdict([problem] if problem else [], "launched, its argument logged")


def refused_starts(paths, allowed_digest):
    """Starts naming what is no file on a disk are answered at once with the refusal whose digest is empty, and
    the service answers ping after each."""
    problems, slowest = [], 0.0
    for path in paths:
        began = time.monotonic()
        status, body = start(path, "x", timeout=10.0)
        took = time.monotonic() - began
        slowest = max(slowest, took)
        if (status, body) != (200, REFUSAL % ("", allowed_digest)):
            problems.append("%s: answered '%d' after %.3f s: %s" % (path, status, took, body[:160]))
        elif ping_status() != 200:
            problems.append("%s: GET /ping did not answer 200 afterwards" % path)
    return verdict(problems, "slowest answer %.3f s" % slowest)


def unfinished_head():
    """A connection whose request head never ends is closed by the service after 30 s."""
    client = http1.connect(timeout=5)
    try:
        client.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        began = time.monotonic()
        reader = http1.Reader(client)
        ended = reader.ends(50)
        took = time.monotonic() - began
    finally:
        client.close()
    outcome = {True: "closed after %.1f s" % took, False: "answered: %r" % reader.buffer[:80],
               None: "still open after 50 s"}[ended]
    closed_in_time = ended and 29.0 <= round(took, 1) < 35.0
    return verdict([] if closed_in_time else [outcome], "connection " + outcome)


# --- The launch race ---


class LinkSwapper(threading.Thread):
    """Re-points the folder link between the two folders until stopped. A rename replaces the link in one step,
    so every start finds one folder or the other."""

    def __init__(self, folder):
        super().__init__()
        self.link, self.staged = os.path.join(folder, "link"), os.path.join(folder, "link.new")
        self.done = threading.Event()
        self.swaps = 0

    def run(self):
        while not self.done.is_set():
            if os.path.lexists(self.staged):
                os.unlink(self.staged)
            os.symlink("other" if self.swaps % 2 == 0 else "allowed", self.staged)
            os.replace(self.staged, self.link)
            self.swaps += 1
            # A pause far shorter than the time from a digest to its launch leaves the other core to Wine.
            time.sleep(0.0001)


def impostor_runs(folder):
    """The impostor appends a line "ran" to program.exe.ran beside itself each time it runs."""
    runs = 0
    for name in ("allowed", "other"):
        try:
            with open(os.path.join(folder, name, "program.exe.ran")) as lines:
                runs += sum(1 for line in lines if line.startswith("ran"))
        except FileNotFoundError:
            pass
    return runs


def launched_program(folder, arg, runs_before):
    """A start ends the previous child, and an impostor ended before it got going would leave no trace: so after
    each launch, wait until the test child has logged its argument or the impostor has left its mark."""
    give_up = time.monotonic() + 5
    while time.monotonic() < give_up:
        if impostor_runs(folder) > runs_before:
            return "impostor_launched"
        if child_logged(arg):
            return "launched"
        time.sleep(0.02)
    return "unconfirmed"


def link_race(folder, child_exe, impostor_exe, seconds=25.0):
    """`link` is a Linux symlink to a folder, which Wine sees as a folder (a junction or folder link on Windows),
    re-pointed over and over between a folder holding the allowed test child and one holding the impostor under
    the same name while starts name the program through it. The service must launch the file whose digest it took:
    the impostor never runs (no mark, no line in the log), yet starts that found the child launch it and starts
    that found the impostor are refused with its digest. Wine names an open file by resolving its path again after
    the open, so a start whose link moved in between has no trustworthy name to launch by: it fails with
    ERROR_FILE_INVALID (1006)."""
    shutil.rmtree(folder, ignore_errors=True)
    for name, program in (("allowed", child_exe), ("other", impostor_exe)):
        os.makedirs(os.path.join(folder, name))
        shutil.copy(program, os.path.join(folder, name, "program.exe"))
    os.symlink("allowed", os.path.join(folder, "link"))
    path = windows_path(folder) + "\\link\\program.exe"
    with open(impostor_exe, "rb") as impostor:
        other_digest = hashlib.sha256(impostor.read()).hexdigest()

    counts = dict.fromkeys(("launched", "refused_other", "refused_empty", "moved_at_launch", "impostor_launched",
                            "unconfirmed", "other_answers"), 0)
    first_other = ""
    swapper = LinkSwapper(folder)
    swapper.start()
    began = time.monotonic()
    try:
        while time.monotonic() - began < seconds:
            arg = "race-%d-%d" % (os.getpid(), sum(counts.values()))
            runs_before = impostor_runs(folder)
            status, body = start(path, arg)
            if status == 200 and body == "":
                counts[launched_program(folder, arg, runs_before)] += 1
            elif status == 200 and body.startswith(REFUSAL_OF % other_digest):
                counts["refused_other"] += 1
            elif status == 200 and body.startswith(REFUSAL_OF % ""):
                counts["refused_empty"] += 1
            elif status == 200 and body.endswith((" (os error 1006)", " (os error 1359)")):
                # ERROR_FILE_INVALID: the name that Wine gave the verified file led to another one by then.
                # ERROR_INTERNAL_ERROR: Wine lost the new process before it ran, three times in a row (the service
                # tries again after the first two). Either is a launch that fails, never one of the impostor.
                counts["moved_at_launch"] += 1
            else:
                counts["other_answers"] += 1
                first_other = first_other or "%d %s" % (status, body[:200])
    finally:
        swapper.done.set()
        swapper.join()
    figures = "starts=%d %s swaps=%d seconds=%.1f" % (
        sum(counts.values()), " ".join("%s=%d" % item for item in counts.items()), swapper.swaps,
        time.monotonic() - began)

    request("POST", "/stop", timeout=10.0)
    # Each launched program was waited for; a moment more for anything slower.
    time.sleep(1)
    problems = []
    runs = impostor_runs(folder)
    marks = [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names if name.endswith(".ran")]
    if marks:
        problems.append("the impostor ran %d times: %s" % (runs, " ".join(marks)))
    if any("quorvan-impostor ran" in line for line in log_lines()):
        problems.append("the impostor's line is in GET /logs")
    if counts["launched"] == 0:
        problems.append("no start launched the test child")
    if counts["unconfirmed"]:
        problems.append("launches whose program showed no sign of life within 5 s")
    if counts["refused_other"] == 0:
        problems.append("no start found the impostor, so the link never moved under a start")
    if counts["other_answers"]:
        problems.append("first other answer: " + first_other)
    shutil.rmtree(folder, ignore_errors=True)
    return verdict(["%s (%s)" % (";".join(problems), figures)] if problems else [], figures)


# --- Libraries planted beside the program ---

PLANTED_LIBRARY = "quorvan-planted-library.dll"
LOAD_PLANTED = "load-library:" + PLANTED_LIBRARY
# The client's file name of the allowed program, in both folders.
PLANTED_PROGRAM = "allowed-test-child.exe"
# Where the service keeps the private copies it launches, as Windows and as Linux (below drive_c) name it.
PRIVATE_COPIES = "C:\\ProgramData\\Quorvan\\Private copies\\"
PRIVATE_COPIES_BELOW_DRIVE_C = ("ProgramData", "Quorvan", "Private copies")
FILE_ATTRIBUTE_READONLY = 0x1
# A manifest that makes the planted library a file of the program's own assembly: the loader takes a library the
# manifest names from the manifest's folder.
PLANTED_MANIFEST = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="Quorvan.PlantedTestChild" version="1.0.0.0" processorArchitecture="amd64"/>
  <file name="%s"/>
</assembly>
""" % PLANTED_LIBRARY


def without_long_prefix(path):
    """The prefix \\\\?\\ only turns off the parsing of the rest of a path."""
    return path[4:] if path.startswith("\\\\?\\") else path


def same_windows_path(first, second):
    """Windows compares names without case."""
    return without_long_prefix(first).casefold() == without_long_prefix(second).casefold()


def linux_path_below(drive_c, windows_path):
    """The Linux file Wine gives a C: path, each name matched without case as Wine does; None when one is missing."""
    path = without_long_prefix(windows_path)
    if path[:3].casefold() != "c:\\":
        return None
    found = drive_c
    for name in filter(None, path[3:].split("\\")):
        try:
            entries = os.listdir(found)
        except OSError:
            return None
        match = next((entry for entry in entries if entry.casefold() == name.casefold()), None)
        if match is None:
            return None
        found = os.path.join(found, match)
    return found


def tree_of(folder):
    """Every path below the folder, relative to it; empty when it does not exist."""
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, folders, files in os.walk(folder) for name in folders + files)


def planted_marks(drive_c):
    """The files the planted library leaves beside itself wherever it was loaded from."""
    return [os.path.join(root, name) for root, _, names in os.walk(drive_c) for name in names
            if name.casefold() == (PLANTED_LIBRARY + ".ran").casefold()]


def child_report(arg, after):
    """The lines the test child's load-library mode writes (tests/child/main.cpp), as a dict by key, from the child
    that logged its argument line after the first `after` such lines; None until its last line is in the log."""
    lines = [line for line in log_lines() if line]
    argument_line = "argv[1]=" + arg.encode().hex()
    starts = [number for number, line in enumerate(lines) if line == argument_line]
    if len(starts) <= after:
        return None
    report = {}
    for line in lines[starts[after] + 1:]:
        key, _, value = line.partition("=")
        report.setdefault(key, value)
        if key == "image_load_policy":
            return report
    return None


def planted_library(place, folder, drive_c, child_exe, library):
    """The allowed test child is copied into a folder below the prefix's drive_c, with the planted library beside it,
    and started with load-library:<library>. in-place: a folder of mode 755, which only its owner (the service's
    account under Wine) may change, so the program is launched where it is and loads its own library (the check
    sees a load). private-copy: a folder of mode 777, which everyone may write, also holding the library in the
    program's .local folder and named by a manifest beside it, so the program must run from a private copy, alone
    and read-only in a folder of its own below C:\\ProgramData\\Quorvan\\Private copies, which none of them
    reaches. The child's image-load policy line comes back as image_load_policy, empty when there was none."""
    windows_folder = "C:\\" + os.path.relpath(folder, drive_c).replace("/", "\\")
    client_path = windows_folder + "\\" + PLANTED_PROGRAM
    library_beside = windows_folder + "\\" + PLANTED_LIBRARY
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    os.chmod(folder, 0o755 if place == "in-place" else 0o777)
    shutil.copy(child_exe, os.path.join(folder, PLANTED_PROGRAM))
    shutil.copy(library, os.path.join(folder, PLANTED_LIBRARY))
    if place == "private-copy":
        os.makedirs(os.path.join(folder, PLANTED_PROGRAM + ".local"))
        shutil.copy(library, os.path.join(folder, PLANTED_PROGRAM + ".local", PLANTED_LIBRARY))
        with open(os.path.join(folder, PLANTED_PROGRAM + ".manifest"), "w") as manifest:
            manifest.write(PLANTED_MANIFEST)
    # Marks of an earlier run: only the planted library ever makes them.
    for mark in planted_marks(drive_c):
        os.unlink(mark)
    private_copies = os.path.join(drive_c, *PRIVATE_COPIES_BELOW_DRIVE_C)
    copies_before = tree_of(private_copies)
    earlier_runs = sum(1 for line in log_lines() if line == "argv[1]=" + LOAD_PLANTED.encode().hex())

    problems, report = [], None
    status, body = start(client_path, LOAD_PLANTED)
    if (status, body) != (200, ""):
        problems.append("the start of %s answered '%d %s'" % (client_path, status, body[:300]))
    else:
        report = wait_until(10, lambda: child_report(LOAD_PLANTED, earlier_runs))
        if report is None:
            problems.append("launched, but the child's four lines are not in GET /logs within 10 s")
    if report is not None:
        image, library = report.get("image", ""), report.get("library", "")
        marks = planted_marks(drive_c)
        if place == "in-place":
            if not same_windows_path(image, client_path):
                problems.append("the image is %s, not the client's %s" % (image, client_path))
            if not (library.startswith("loaded ") and same_windows_path(library[7:], library_beside)):
                problems.append("the library beside it: '%s', expected 'loaded %s'" % (library, library_beside))
            mark = os.path.join(folder, PLANTED_LIBRARY + ".ran")
            if marks != [mark]:
                problems.append("marks of the library's run: %s, expected %s" % (marks, mark))
            else:
                with open(mark, "rb") as named:
                    loaded_from = named.read().decode("utf-16-le", "replace")
                if not same_windows_path(loaded_from, library_beside):
                    problems.append("the library's mark names %s, not %s" % (loaded_from, library_beside))
            if tree_of(private_copies) != copies_before:
                problems.append("%s changed: %s" % (PRIVATE_COPIES, tree_of(private_copies)))
        else:
            relative = without_long_prefix(image)
            below = relative[len(PRIVATE_COPIES):].split("\\")
            if not (relative.casefold().startswith(PRIVATE_COPIES.casefold()) and len(below) == 2 and below[0]):
                problems.append("launched from %s, not from a folder of its own below %s" % (image, PRIVATE_COPIES))
            elif below[1] != PLANTED_PROGRAM:
                problems.append("the private copy %s is not named %s, the client's file name" % (
                    image, PLANTED_PROGRAM))
            else:
                copy_folder = linux_path_below(drive_c, relative.rsplit("\\", 1)[0])
                if copy_folder is None:
                    problems.append("the private copy's folder is not below the prefix's drive_c: %s" % image)
                elif sorted(os.listdir(copy_folder)) != [PLANTED_PROGRAM]:
                    problems.append("the private copy's folder holds %s, not only %s" % (
                        " ".join(sorted(os.listdir(copy_folder))), PLANTED_PROGRAM))
                attributes = report.get("image_attributes", "")
                if not (re.fullmatch(r"0x[0-9a-f]{8}", attributes) and int(attributes, 16) & FILE_ATTRIBUTE_READONLY):
                    problems.append("the private copy is not read-only: its attributes are '%s'" % attributes)
            if library != "failed error:126":
                problems.append("the planted library: '%s', expected 'failed error:126' (ERROR_MOD_NOT_FOUND)" %
                                library)
            if marks:
                problems.append("the planted library ran: marks %s" % " ".join(marks))
    request("POST", "/stop", timeout=10.0)
    shutil.rmtree(folder, ignore_errors=True)
    if report is not None:
        detail = "image %s; library %s" % (report.get("image"), report.get("library"))
        if place == "private-copy":
            detail += "; attributes %s" % report.get("image_attributes")
    else:
        detail = ""
    policy = report.get("image_load_policy", "") if report else ""
    return verdict(problems, detail, image_load_policy=policy)


IMAGE_LOAD_POLICY_ON = "no_remote:1 no_low_label:1 prefer_system32:1"


def image_load_policy(policies):
    """Each launch of planted_library (by its name, with the policy it reported) reported the image-load policy on
    (the library search prefers System32, no image from a share or of low integrity), or that the system cannot
    report it (Wine's call is a stub that writes nothing); a launch that gave no policy line fails."""
    problems, seen = [], []
    for name, policy in policies.items():
        if policy is None:
            problems.append("%s: no verdict of the launch" % name)
        elif policy == "":
            problems.append("%s: no launch reported a policy" % name)
        elif policy != IMAGE_LOAD_POLICY_ON and not policy.startswith("unqueryable "):
            problems.append("%s: the policy is '%s', expected '%s' or unqueryable" % (
                name, policy, IMAGE_LOAD_POLICY_ON))
        if policy:
            seen.append("%s: %s" % (name, policy))
    return verdict(problems, "; ".join(seen))


# --- The release files ---


def version_resources(version, files):
    """VS_VERSIONINFO strings are UTF-16: name, NULs up to 32-bit alignment, value. The fixed part holds
    FILEVERSION as major<<16|minor, patch<<16|build."""
    problems = []
    parts = [int(part) for part in (version.split(".") + ["0", "0", "0"])[:4]]
    fixed = b"\xbd\x04\xef\xfe" + b"\0\0\1\0" + ((parts[0] << 16 | parts[1]).to_bytes(4, "little") +
                                                 (parts[2] << 16 | parts[3]).to_bytes(4, "little"))
    for path in files:
        name = os.path.basename(path)
        with open(path, "rb") as program:
            data = program.read()
        wanted = {"CompanyName": "Quorvan", "ProductName": "Quorvan Helper Service", "FileVersion": version,
                  "ProductVersion": version, "OriginalFilename": name}
        for key, value in wanted.items():
            if not re.search(key.encode("utf-16-le") + b"(?:\0\0)+" + value.encode("utf-16-le") + b"\0\0", data):
                problems.append("%s: no %s '%s'" % (name, key, value))
        if fixed not in data:
            problems.append("%s: no VS_FIXEDFILEINFO with file version %s" % (name, version))
    return verdict(problems, "version %s in %d executables" % (version, len(files)))
