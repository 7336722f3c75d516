#!/usr/bin/env python3
"""Reads an h2load request log (--log-file): prints the 99th percentile of the response times in ms, or "ERROR why"
when a response was not 200 or the log is empty. bench/http.sh calls it for the latency run.

    bench/h2load_p99.py REQUEST_LOG
"""
import math, sys
# Columns: start time (us since epoch), status (-1 for a failed stream), response time (us).
latencies = []
bad = 0
with open(sys.argv[1], "rb") as f:
    for line in f:
        cols = line.split(b"\t", 3)
        if len(cols) < 3:
            continue
        if cols[1] != b"200":
            bad += 1
        latencies.append(int(cols[2]))
if bad:
    print("ERROR %d of %d logged responses were not 200" % (bad, len(latencies))); sys.exit(0)
if not latencies:
    print("ERROR empty request log"); sys.exit(0)
latencies.sort()
print("%.4f" % (latencies[math.ceil(0.99 * len(latencies)) - 1] / 1000.0))
