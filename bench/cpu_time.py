#!/usr/bin/env python3
"""Prints the CPU time (user + system, in seconds) that a server's processes have used so far: the process PID and
every process below it, each with all its threads. bench/http.sh reads it before and after a run; the difference
over the requests answered is the server's cost per request.

    bench/cpu_time.py PID
"""
import os, sys

TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    with open("/proc/%d/stat" % pid) as stat:
        text = stat.read()
    # The command name, in parentheses, may hold spaces; the fields after it are plain.
    return text[text.rindex(")") + 2:].split()


def tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children.setdefault(int(stat_fields(int(entry))[1]), []).append(int(entry))
            except (OSError, ValueError):
                pass  # ended while the table was read
    found, waiting = [], [root]
    while waiting:
        pid = waiting.pop()
        found.append(pid)
        waiting.extend(children.get(pid, []))
    return found


total = 0
for pid in tree(int(sys.argv[1])):
    try:
        fields = stat_fields(pid)
    except OSError:
        continue
    total += int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15 of stat)
print("%.3f" % (total / TICKS))
