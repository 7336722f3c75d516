"""Figures of a process read from /proc: what the tests measure a service by. Linux only.

Every reader returns None once the process (or the file) is gone, instead of raising.

    rss_kb(pid), status_kb(pid, key)   VmRSS, or any "key: N kB" line of /proc/PID/status
    fd_count(pid), thread_count(pid)   entries of /proc/PID/fd and /proc/PID/task
    alive(pid), cpu_seconds(pid)       running (not a zombie), processor time used (user + system)
    task_switches(pid)                 context switches of all its threads: its wake-ups
    reset_peak(pid)                    resets VmHWM, so that it then gives a peak from now on
    children_of(pid)                   (pid, state) of its children, zombies included
    processes_carrying(marker)         running processes whose command line holds marker (bytes)
    listen_overflows()                 handshakes this network namespace's kernel dropped at a full listen queue
    somaxconn()                        the largest listen queue the kernel grants here
    read_text(path)                    a /proc file as text, or None
    wait_until(condition, seconds)     polls condition until it holds or the time is up; its last value
"""

import os
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def read_text(path):
    try:
        with open(path, "rb") as file:
            return file.read().decode(errors="replace")
    except OSError:
        return None


def status_kb(pid, key):
    text = read_text("/proc/%d/status" % pid)
    if text is None:
        return None
    for line in text.splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return None


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name: [0] state, [1] ppid, [11] utime, [12] stime."""
    text = read_text("/proc/%d/stat" % pid)
    if text is None:
        return None
    return text[text.rindex(")") + 2:].split()


def alive(pid):
    fields = stat_fields(pid)
    return fields is not None and fields[0] not in ("Z", "X")


def cpu_seconds(pid):
    fields = stat_fields(pid)
    return None if fields is None else (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def entry_count(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return None


def fd_count(pid):
    return entry_count("/proc/%d/fd" % pid)


def thread_count(pid):
    return entry_count("/proc/%d/task" % pid)


def task_switches(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        for line in (read_text("/proc/%d/task/%s/status" % (pid, task)) or "").splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def reset_peak(pid):
    """Resets VmHWM, so that it gives the peak from now on; False where the kernel does not allow it."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as file:
            file.write("5")
        return True
    except OSError:
        return False


def all_processes():
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = stat_fields(int(name))
            if fields is not None:
                yield int(name), fields


def children_of(pid):
    """(pid, state) of every child of pid, ended ones (zombies, state Z) included."""
    return [(child, fields[0]) for child, fields in all_processes() if int(fields[1]) == pid]


def processes_carrying(marker, leave_out=()):
    """Running processes whose command line holds marker (bytes), this one and leave_out aside."""
    found = []
    for pid, fields in all_processes():
        if pid == os.getpid() or pid in leave_out or fields[0] in ("Z", "X"):
            continue
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as file:
                if marker in file.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def listen_overflows():
    """TcpExt ListenOverflows of the caller's network namespace: a count for every listener in it."""
    lines = (read_text("/proc/net/netstat") or "").splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:") and values.startswith("TcpExt:"):
            counters = dict(zip(names.split()[1:], values.split()[1:]))
            if "ListenOverflows" in counters:
                return int(counters["ListenOverflows"])
    return None


def somaxconn():
    text = read_text("/proc/sys/net/core/somaxconn")
    return None if text is None else int(text)


def wait_until(condition, seconds, step=0.05):
    """Polls condition until it holds or the time is up; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)
