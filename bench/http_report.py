#!/usr/bin/env python3
"""The table bench/http.sh ends with: per protocol and server the median req/s and p99 over the rounds, with their
ranges, the service against its peers and the epoll floor, and whether each goal is met.

    bench/http_report.py RESULTS NGINX_H2C

RESULTS holds one line per run, "protocol<TAB>server<TAB>round<TAB>req/s<TAB>p99 ms"; NGINX_H2C is 1 when nginx
served h2c.
"""
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    proto, name, _round, rps, p99 = line.rstrip("\n").split("\t")
    rows.setdefault((proto, name), []).append((float(rps), float(p99)))
nginx_h2c = sys.argv[2] == "1"
# The service on io_uring, on epoll, and (when built) on Asio's io_uring backend.
builds = ("quorvan", "quorvan-epoll", "quorvan-asio-uring")
median = statistics.median

header = ("protocol", "server", "req/s", "req/s min..max", "p99 ms", "p99 min..max", "ours/best peer", "ours/floor")
lines = []
verdicts = []
for proto in ("http/1.1", "h2c"):
    med = {}
    names = [n for n in builds if (proto, n) in rows] + (["floor"] if proto == "http/1.1" else []) + ["nginx", "h2o"]
    for name in names:
        samples = rows.get((proto, name))
        if samples:
            rps = [s[0] for s in samples]
            p99 = [s[1] for s in samples]
            med[name] = median(rps)
            lines.append([proto, name, "%.0f" % med[name], "%.0f..%.0f" % (min(rps), max(rps)),
                          "%.2f" % median(p99), "%.2f..%.2f" % (min(p99), max(p99)), "", ""])
        else:
            lines.append([proto, name, "n/a", "", "n/a", "", "", ""])
    # Goals: HTTP/1.1 at least 1.1 x the faster peer; h2c at least 1.6 x h2o (nginx's h2c is no yardstick); over
    # HTTP/1.1 at least 1.05 x the epoll floor.
    peers = {k: v for k, v in med.items() if k in ("nginx", "h2o") and (proto == "http/1.1" or k == "h2o")}
    goal = 1.1 if proto == "http/1.1" else 1.6
    floor_goal = 1.05
    best = max(peers, key=peers.get) if peers else None
    for l in lines:
        if l[0] != proto or l[1] not in builds or l[1] not in med:
            continue
        if best:
            l[6] = "%.2f (vs %s)" % (med[l[1]] / peers[best], best)
        if "floor" in med:
            l[7] = "%.2f" % (med[l[1]] / med["floor"])
    if "quorvan" in med and best:
        ratio = med["quorvan"] / peers[best]
        verdicts.append("%s: %.2f of %s, target >= %.2f: %s" % (proto, ratio, best, goal, "met" if ratio >= goal else "NOT met"))
    if "quorvan" in med and "floor" in med:
        ratio = med["quorvan"] / med["floor"]
        verdicts.append("%s: %.2f of the epoll floor, target >= %.2f: %s" % (proto, ratio, floor_goal, "met" if ratio >= floor_goal else "NOT met"))
    for other, what in (("quorvan-epoll", "on epoll"), ("quorvan-asio-uring", "on Asio's io_uring backend")):
        if "quorvan" in med and other in med:
            verdicts.append("%s: io_uring at %.2f of the service %s (not a goal)" % (proto, med["quorvan"] / med[other], what))
widths = [max(len(str(r[i])) for r in [header] + lines) for i in range(len(header))]
def show(r):
    print("  ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths))).rstrip())
show(header)
for l in lines:
    show(l)
print()
for v in verdicts:
    print(v)
