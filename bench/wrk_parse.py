#!/usr/bin/env python3
"""Reads the output of one wrk run (--latency): prints "REQ_PER_S P99_MS REQUESTS", or "ERROR why" when a request failed,
was not 2xx, or a figure is missing. bench/http.sh calls it per run.

    bench/wrk_parse.py WRK_OUTPUT
"""
import re, sys
text = open(sys.argv[1]).read()
def fail(msg):
    print("ERROR " + msg); sys.exit(0)
m = re.search(r"(\d+) requests in", text)
if not m or int(m.group(1)) == 0:
    fail("no completed requests")
requests = int(m.group(1))
m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if m and int(m.group(1)) > 0:
    fail(m.group(1) + " responses were not 2xx")
m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
if m and sum(int(g) for g in m.groups()) > 0:
    fail("socket errors: " + m.group(0))
rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
if not rps or not p99:
    fail("could not read Requests/sec or the 99% latency")
scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
print("%s %.4f %d" % (rps.group(1), float(p99.group(1)) * scale, requests))
