#!/usr/bin/env python3
"""Reads the output of one h2load run: prints "REQ_PER_S REQUESTS" (those that succeeded), or "ERROR why" unless h2c was negotiated and every request
succeeded with a 2xx. bench/http.sh calls it per run.

    bench/h2load_parse.py H2LOAD_OUTPUT
"""
import re, sys
text = open(sys.argv[1]).read()
def fail(msg):
    print("ERROR " + msg); sys.exit(0)
# h2load's threads print while its main thread writes this line, so one of their lines may come between the two.
if not re.search(r"Application protocol: (?:[^\n]*\n)?h2c\b", text):
    fail("h2c was not negotiated")
m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout", text)
if not m:
    fail("no request summary")
total, started, done, ok, failed, errored, timeout = map(int, m.groups())
if ok == 0 or failed or errored or timeout:
    fail("%d succeeded, %d failed, %d errored, %d timed out" % (ok, failed, errored, timeout))
m = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
if not m:
    fail("no status code summary")
s2, s3, s4, s5 = map(int, m.groups())
if s3 or s4 or s5 or s2 < ok:
    fail("status codes: %d 2xx, %d 3xx, %d 4xx, %d 5xx for %d requests" % (s2, s3, s4, s5, ok))
m = re.search(r"finished in [\d.]+s, ([\d.]+) req/s", text)
if not m:
    fail("no req/s figure")
print("%s %d" % (m.group(1), ok))
