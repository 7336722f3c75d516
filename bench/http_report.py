#!/usr/bin/env python3
"""The table bench/http.sh ends with: per protocol and server the median req/s, p99 and CPU time per request over
the rounds, with their ranges, the service against its peers and the epoll floor, and whether each goal is met.

    bench/http_report.py RESULTS NGINX_H2C

RESULTS holds one line per run, "protocol<TAB>server<TAB>round<TAB>req/s<TAB>p99 ms<TAB>CPU us per request";
NGINX_H2C is 1 when nginx served h2c.

The goals are costs: the CPU time a server's processes spend per request answered. With the load generator on
processors of its own, req/s mostly measures the load generator; the cost is the server's own.
"""
import statistics, sys

rows = {}
for line in open(sys.argv[1]):
    proto, name, _round, rps, p99, cost = line.rstrip("\n").split("\t")
    rows.setdefault((proto, name), []).append((float(rps), float(p99), float(cost)))
nginx_h2c = sys.argv[2] == "1"
# The service on io_uring, on epoll, and (when built) on Asio's io_uring backend.
builds = ("quorvan", "quorvan-epoll", "quorvan-asio-uring")
median = statistics.median
# The cost goals, as the highest ratio of ours to the yardstick: HTTP/1.1 against the cheaper of nginx and h2o and
# against the epoll floor; h2c against h2o (nginx's h2c is no yardstick).
peer_goal = {"http/1.1": 0.9, "h2c": 0.6}
floor_goal = 1.0

header = ("protocol", "server", "req/s", "req/s min..max", "p99 ms", "p99 min..max", "CPU us/req",
          "CPU us/req min..max", "cost/best peer", "cost/floor")
lines = []
verdicts = []
for proto in ("http/1.1", "h2c"):
    rps_med, cost_med = {}, {}
    names = [n for n in builds if (proto, n) in rows] + (["floor"] if proto == "http/1.1" else []) + ["nginx", "h2o"]
    for name in names:
        samples = rows.get((proto, name))
        if not samples:
            lines.append([proto, name, "n/a", "", "n/a", "", "n/a", "", "", ""])
            continue
        rps, p99, cost = ([s[i] for s in samples] for i in range(3))
        rps_med[name], cost_med[name] = median(rps), median(cost)
        lines.append([proto, name, "%.0f" % rps_med[name], "%.0f..%.0f" % (min(rps), max(rps)),
                      "%.2f" % median(p99), "%.2f..%.2f" % (min(p99), max(p99)), "%.2f" % cost_med[name],
                      "%.2f..%.2f" % (min(cost), max(cost)), "", ""])
    peers = {k: v for k, v in cost_med.items() if k in ("nginx", "h2o") and (proto == "http/1.1" or k == "h2o")}
    best = min(peers, key=peers.get) if peers else None
    for l in lines:
        if l[0] != proto or l[1] not in builds or l[1] not in cost_med:
            continue
        if best:
            l[8] = "%.2f (vs %s)" % (cost_med[l[1]] / peers[best], best)
        if "floor" in cost_med:
            l[9] = "%.2f" % (cost_med[l[1]] / cost_med["floor"])
    if "quorvan" in cost_med and best:
        ratio = cost_med["quorvan"] / peers[best]
        goal = peer_goal[proto]
        verdicts.append("%s: CPU per request %.2f of %s's, target <= %.2f: %s"
                        % (proto, ratio, best, goal, "met" if ratio <= goal else "NOT met"))
    if "quorvan" in cost_med and "floor" in cost_med:
        ratio = cost_med["quorvan"] / cost_med["floor"]
        verdicts.append("%s: CPU per request %.2f of the epoll floor's, target <= %.2f: %s"
                        % (proto, ratio, floor_goal, "met" if ratio <= floor_goal else "NOT met"))
    if "quorvan" in rps_med and best in rps_med:
        verdicts.append("%s: req/s %.2f of %s's (not a goal: the load generator sets it)"
                        % (proto, rps_med["quorvan"] / rps_med[best], best))
    for other, what in (("quorvan-epoll", "on epoll"), ("quorvan-asio-uring", "on Asio's io_uring backend")):
        if "quorvan" in cost_med and other in cost_med:
            verdicts.append("%s: io_uring's CPU per request %.2f of the service's %s (not a goal)"
                            % (proto, cost_med["quorvan"] / cost_med[other], what))
widths = [max(len(str(r[i])) for r in [header] + lines) for i in range(len(header))]


def show(r):
    print("  ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths))).rstrip())


show(header)
for l in lines:
    show(l)
print()
for v in verdicts:
    print(v)
